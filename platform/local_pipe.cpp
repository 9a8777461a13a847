#include "platform/local_pipe.hpp"

#include <cerrno>

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<LocalPipes>& slot() {
  static ServiceSlot<LocalPipes> instance(make_platform_local_pipes);
  return instance;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::shared_ptr<LocalPipes> local_pipes() { return slot().get(); }

void set_local_pipes(std::shared_ptr<LocalPipes> service) { slot().set(std::move(service)); }

std::expected<std::string, OsError> pipe_name_of(std::string_view pipe_path) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  OsError refused{"pipe path " + std::string(pipe_path), EINVAL};
  if (pipe_path.size() <= kPrefix.size() || !ascii_iequal(pipe_path.substr(0, kPrefix.size()), kPrefix)) {
    return std::unexpected(refused);
  }
  std::string_view name = pipe_path.substr(kPrefix.size());
  if (name == "." || name == ".." || name.find_first_of("/\\", 0) != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(refused);
  }
  return std::string(name);
}

}  // namespace vexo::platform
