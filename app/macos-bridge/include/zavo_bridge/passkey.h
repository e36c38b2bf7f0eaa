/* Passkey ceremonies: one registration or assertion with the platform's
 * passkey provider, reported once through a C callback.
 *
 * zavo_passkey_run returns at once; the caller may free the options text as
 * soon as it returns, and the anchor (the native window to present over, or
 * NULL) is kept alive by the ceremony. Everything after the return happens
 * on the main thread, where the callback runs too: at most once per call, and
 * exactly once when the call is refused or the provider completes. A report
 * carries either the credential JSON (both error texts NULL) or NULL with an
 * error code ("unsupported", "failed", "cancelled", "not_configured") and a
 * message. Its texts are NUL-terminated UTF-8, valid only during the call.
 * One ceremony runs at a time; a call while one runs is refused. */
#ifndef ZAVO_BRIDGE_PASSKEY_H
#define ZAVO_BRIDGE_PASSKEY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*zavo_passkey_cb)(void* context, const char* response_json, const char* error_code,
                                const char* error_message);

/* registration non-zero: create a passkey with the WebAuthn creation options;
 * zero: sign in with the request options. Any thread. */
void zavo_passkey_run(int registration, const char* options_json, void* anchor,
                      zavo_passkey_cb callback, void* context);

#ifdef __cplusplus
}
#endif

#endif /* ZAVO_BRIDGE_PASSKEY_H */
