#pragma once
// The UI module's end of the channels to the desktop program. The module
// receives only the host's C services (uikit/app_entry.h); this turns them
// into a BinaryMessenger, so the module's channels are written against the
// same MethodChannel that the desktop program and the tests use.
//
// Each forwarded channel goes both ways: what the module sends reaches the
// host's handler of that name, and what the host sends reaches the module's
// handler (an empty reply while the module has none, which callers read as
// not implemented). Replies still queued when the link goes away are dropped.

#include <memory>
#include <string>
#include <vector>

#include "uikit/app_entry.h"
#include "uikit/messenger.hpp"

namespace vexo::uikit {

class HostServicesLink {
 public:
  // services must stay valid while the link lives; executor runs the
  // deliveries of the inner link (the module's Qt loop).
  HostServicesLink(const vexo_host_services* services, Executor& executor);
  // Removes the handlers it installed on the host.
  ~HostServicesLink();
  HostServicesLink(const HostServicesLink&) = delete;
  HostServicesLink& operator=(const HostServicesLink&) = delete;

  // Carries the channel both ways; a second call for a name does nothing.
  void forward(const std::string& channel);
  // The module's messenger.
  BinaryMessenger& app();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexo::uikit
