/*
 * Holds the process-wide pipe service in one slot, which set_local_pipes can refill, and extracts
 * the bare name from a Windows-style pipe path.
 */
#include "platform/local_pipe.hpp"

#include <cerrno>

#include "base/encoding/text.hpp"
#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<LocalPipes>& local_pipe_slot() {
  static ServiceSlot<LocalPipes> instance(make_platform_local_pipes);
  return instance;
}
}  // namespace

std::shared_ptr<LocalPipes> local_pipes() { return local_pipe_slot().get(); }

void set_local_pipes(std::shared_ptr<LocalPipes> service) { local_pipe_slot().set(std::move(service)); }

std::expected<std::string, OsError> pipe_name_of(std::string_view pipe_path) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  OsError refused{"pipe path " + std::string(pipe_path), EINVAL};
  // The "<=" also refuses the prefix alone, whose name would be empty.
  if (pipe_path.size() <= kPrefix.size() || !encoding::ascii_iequals(pipe_path.substr(0, kPrefix.size()), kPrefix)) {
    return std::unexpected(refused);
  }
  std::string_view name = pipe_path.substr(kPrefix.size());
  // The name becomes one file name inside the private folder, so "a/b" or ".." must not lead
  // elsewhere, and a NUL would cut the path short.
  if (name == "." || name == ".." || name.find_first_of("/\\", 0) != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(refused);
  }
  return std::string(name);
}

}  // namespace vexo::platform
