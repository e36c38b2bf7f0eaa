/* System notifications through the desktop's notification service.
 *
 * Five C functions that the notification module calls: whether notifications
 * can be used at all, installing the click handler, reading and requesting
 * the permission, and posting a notification. No function waits: every answer
 * that comes later arrives through a callback with the caller's context
 * pointer, exactly once per call, on the layer's own thread. Answers that the
 * functions know at once (notifications unusable) arrive on the calling thread
 * before the function returns.
 *
 * Texts are NUL-terminated UTF-8 owned by the caller, needed only until the
 * function returns. Texts handed to a callback are borrowed for the length of
 * the call. Any thread may call these functions. */
#ifndef ZAVO_BRIDGE_NOTIFICATIONS_H
#define ZAVO_BRIDGE_NOTIFICATIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A click on a posted notification: its URL, or NULL when it carries none. */
typedef void (*zavo_notif_click_cb)(const char* url);
/* A permission state: 0 undetermined, 1 granted, 2 denied. */
typedef void (*zavo_notif_permission_cb)(void* context, int32_t state);
/* The outcome of a post: NULL on success, else the error text. */
typedef void (*zavo_notif_show_cb)(void* context, const char* error);

/* 1 when a notification service can be reached on the session bus, else 0.
 * The first call of any of the five functions decides it for the process. */
int32_t zavo_notif_supported(void);

/* Installs the click handler; does nothing when notifications are unusable. */
void zavo_notif_init(zavo_notif_click_cb on_click);

void zavo_notif_permission_state(zavo_notif_permission_cb callback, void* context);
void zavo_notif_request_permission(zavo_notif_permission_cb callback, void* context);

/* Posts a notification. Title, body and URL may each be NULL; a NULL or empty
 * URL gives a notification whose click reports NULL. */
void zavo_notif_show(const char* title, const char* body, const char* url,
                     zavo_notif_show_cb callback, void* context);

#ifdef __cplusplus
}
#endif

#endif /* ZAVO_BRIDGE_NOTIFICATIONS_H */
