#pragma once
// A shared library opened on the first call that needs it, not when the
// program starts: the packet filter, the font lookup and the archive reader
// each pull in a library (and its own dependencies) that the engine's
// process would otherwise map and touch at start, for features most runs
// never use.

#include <dlfcn.h>

#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace vexo::platform {

class LazyLibrary {
 public:
  // `file` is the library's soname (libnftables.so.1); `package` the Debian
  // package that ships it, named in the error when it is absent.
  LazyLibrary(std::string file, std::string package) : file_(std::move(file)), package_(std::move(package)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;
  // Never closed: the functions handed out stay valid for the process.
  ~LazyLibrary() = default;

  // The library's handle, opened by the first call (from any thread); the
  // error says which file could not be opened and which package has it.
  std::expected<void*, std::string> handle();

  // Resolves `name` into `slot`; false (and `error` set, once) when the
  // library or the name is missing, so that a table of names can be bound
  // one after the other and the first failure reported.
  template <typename Fn>
  bool bind(Fn*& slot, const char* name, std::string& error) {
    if (!error.empty()) return false;
    auto found = symbol(name);
    if (!found) {
      error = std::move(found.error());
      return false;
    }
    slot = reinterpret_cast<Fn*>(*found);
    return true;
  }

  // A table of this library's functions, bound by the first call: `bind_all`
  // fills an `Api` through bind() (`bind_all(library, api, error)`). The
  // table, or the first failure, is kept for the process; one `Api` type
  // belongs to one library.
  template <typename Api, typename BindAll>
  std::expected<const Api*, std::string> table(BindAll bind_all) {
    static const auto bound = [&]() -> std::expected<Api, std::string> {
      Api api;
      std::string error;
      bind_all(*this, api, error);
      if (!error.empty()) return std::unexpected(std::move(error));
      return api;
    }();
    if (!bound) return std::unexpected(bound.error());
    return &*bound;
  }

  const std::string& file() const { return file_; }

 private:
  std::expected<void*, std::string> symbol(const char* name);

  std::string file_;
  std::string package_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  std::string open_error_;
};

}  // namespace vexo::platform
