/* File-provider domains of the application: register, remove, list, find the
 * user-visible root folder, and signal that a domain's data changed.
 *
 * Every function blocks its thread until the system has answered or a fixed
 * bound has passed: register, remove and list 30 s, the root folder 15 s,
 * signal 30 s for each of its two steps. Call them from worker threads only.
 * A bound that passes is no failure of its own: the call returns what had
 * arrived by then (register 0, remove 0 without a path, list an empty text,
 * root NULL with "no visible URL", a signal step 0) and a warning is logged.
 *
 * Texts are NUL-terminated UTF-8. Arguments stay the caller's; every text
 * handed back (result or out-parameter) is a fresh malloc'ed copy that the
 * caller releases with free. Out-parameters may be NULL; a function writes
 * one only where stated, so set them to NULL before the call. Integer
 * results are 0 or the system's error code; zavo_fp_signal returns -1 when
 * the system has no manager for the domain. Calls on several threads may
 * overlap. */
#ifndef ZAVO_BRIDGE_FILEPROVIDER_H
#define ZAVO_BRIDGE_FILEPROVIDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the domain, or updates the display name of a registered one.
 * error_out: the error's description on failure. */
int32_t zavo_fp_register(const char* identifier, const char* display_name, char** error_out);

/* Removes the first domain with the identifier, keeping its unsent items.
 * preserved_out: the folder that holds them, when the system kept any.
 * error_out: the error's description on failure. Both may be set by one
 * call. No such domain: 0, nothing set. */
int32_t zavo_fp_remove(const char* identifier, char** preserved_out, char** error_out);

/* The identifiers of all domains, a line feed between two; "" for none;
 * NULL on failure, with the description in error_out. */
char* zavo_fp_list(char** error_out);

/* The path of the domain's user-visible root folder; NULL on failure, with
 * "no manager for domain", "no visible URL" or the error's description in
 * error_out. */
char* zavo_fp_root_path(const char* identifier, char** error_out);

/* Signals the domain's working set, then (only when that succeeded) its
 * root folder; returns the last step's result. */
int32_t zavo_fp_signal(const char* identifier, char** error_out);

#ifdef __cplusplus
}
#endif

#endif /* ZAVO_BRIDGE_FILEPROVIDER_H */
