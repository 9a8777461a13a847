/* The one C entry point of the UI module and the host services it receives.
 *
 * The host opens the module by absolute path and calls
 *
 *   int vexo_app_main(int argc, const char* const* argv,
 *                     const struct vexo_host_services* host);
 *
 * argv holds argc UTF-8 strings (the program's arguments after its name, in
 * order) followed by a NULL; the strings live only during the call. `host`
 * stays valid until the host unloads the module; every service is called on
 * the host's UI thread only. A return of 0 means the module started; any
 * other value is a failure the host reports.
 */
#ifndef VEXO_UIKIT_APP_ENTRY_H
#define VEXO_UIKIT_APP_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_APP_ENTRY_NAME "vexo_app_main"
#define VEXO_APP_EXPORT __attribute__((visibility("default")))

/* Status passed to a reply function. */
enum {
  VEXO_REPLY_OK = 0,         /* the handler answered; size 0 is the empty reply */
  VEXO_REPLY_NO_HANDLER = 1, /* nobody serves the channel */
};

/* One received message's pending answer; answered exactly once with respond. */
typedef struct vexo_responder vexo_responder;

/* Called later (never inside send) with the reply; data lives during the call. */
typedef void (*vexo_reply_fn)(void* reply_context, int status, const uint8_t* data, size_t size);

/* A channel handler; data lives during the call, the responder until answered. */
typedef void (*vexo_message_handler_fn)(void* handler_context, const uint8_t* data, size_t size,
                                        vexo_responder* responder);

struct vexo_host_services {
  /* sizeof(struct vexo_host_services) of the host: later fields exist only
   * when the size covers them. */
  size_t struct_size;
  /* Passed back as the first argument of every service. */
  void* host;
  /* Queues a message on a channel; reply may be NULL (no answer awaited). */
  void (*send)(void* host, const char* channel, const uint8_t* data, size_t size, vexo_reply_fn reply,
               void* reply_context);
  /* Installs the channel's handler, or removes it when handler is NULL. After
   * removal the host calls the handler no more. */
  void (*set_handler)(void* host, const char* channel, vexo_message_handler_fn handler, void* handler_context);
  /* Answers a received message and frees the responder; size 0 is the empty
   * reply (not implemented). */
  void (*respond)(void* host, vexo_responder* responder, const uint8_t* data, size_t size);
  /* The root view to draw into: a QWidget*, owned by the host. */
  void* root_view;
};

typedef int (*vexo_app_main_fn)(int argc, const char* const* argv, const struct vexo_host_services* host);

#ifdef __cplusplus
}
#endif

#endif
