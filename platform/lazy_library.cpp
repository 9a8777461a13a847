/*
 * Opens a shared library on first use and looks up its functions by name. symbol() goes through
 * handle(), so no caller has to open the library first.
 */
#include "platform/lazy_library.hpp"

#include <dlfcn.h>

#include <expected>
#include <mutex>
#include <string>

namespace vexo::platform {

std::expected<void*, std::string> LazyLibrary::handle() {
  // A failed open also uses up the once_flag, as the lambda returns normally: dlopen is not tried
  // again and open_error_ answers later calls.
  std::call_once(opened_, [this] {
    // RTLD_LOCAL: its names stay out of the global scope, where they could
    // stand in for another library's.
    handle_ = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) return;
    const char* why = dlerror();
    open_error_ = "cannot load " + file_ + " (Debian package " + package_ + ")";
    if (why != nullptr) open_error_ += std::string(": ") + why;
  });
  if (handle_ == nullptr) return std::unexpected(open_error_);
  return handle_;
}

std::expected<void*, std::string> LazyLibrary::symbol(const char* name) {
  auto opened = handle();
  if (!opened) return std::unexpected(opened.error());
  dlerror();
  void* found = dlsym(*opened, name);
  // A name that resolves to a null address counts as missing too.
  if (found == nullptr) return std::unexpected(file_ + " has no " + name + " (Debian package " + package_ + ")");
  return found;
}

}  // namespace vexo::platform
