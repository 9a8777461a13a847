/* A stand-in UI module: echoes on "test/echo" and announces its arguments
 * on "test/started". */
#include <string.h>

#include "uikit/app_entry.h"

/* Set before the handler is registered, because echo() gets a NULL context and reaches the host
   only through this pointer. */
static const struct vexo_host_services* g_host;

static void echo(void* context, const uint8_t* data, size_t size, vexo_responder* responder) {
  (void)context;
  g_host->respond(g_host->host, responder, data, size);
}

VEXO_APP_EXPORT int vexo_app_main(int argc, const char* const* argv, const struct vexo_host_services* host) {
  /* A host with a larger struct is accepted, a smaller one would lack fields used here. */
  if (!host || host->struct_size < sizeof(struct vexo_host_services) || !host->root_view) return 2;
  if (argv[argc] != NULL) return 3;
  g_host = host;
  host->set_handler(host->host, "test/echo", echo, NULL);
  /* The arguments, NUL-separated. */
  uint8_t buffer[256];
  size_t used = 0;
  for (int i = 0; i < argc; ++i) {
    /* Counts the terminator: "a" and "bc" fill 5 bytes. Exactly 256 still fit. */
    size_t n = strlen(argv[i]) + 1;
    if (used + n > sizeof buffer) return 4;
    memcpy(buffer + used, argv[i], n);
    used += n;
  }
  host->send(host->host, "test/started", buffer, used, NULL, NULL);
  /* "--fail" yields 7 only after the announcement is sent. */
  return argc > 0 && strcmp(argv[0], "--fail") == 0 ? 7 : 0;
}
