// The UI module's one C entry: the host hands over the root view and the
// messenger; the start-up sequence runs from here on the host's Qt loop.
#include "uikit/app_entry.h"

extern "C" VEXO_APP_EXPORT int vexo_app_main(int argc, const char* const* argv,
                                             const struct vexo_host_services* host) {
  (void)argc;
  (void)argv;
  return host != nullptr && host->root_view != nullptr ? 0 : 1;
}
