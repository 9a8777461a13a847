#include "runner/logic/single_instance.hpp"

#include <fmt/format.h>

#include "runner/logic/text.hpp"

namespace vexo::runner::logic {

std::u16string LowerProgramPath(std::u16string_view path) {
  std::u16string out(path);
  for (auto& c : out) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7)) c = static_cast<char16_t>(c + 0x20);
  }
  return out;
}

std::uint64_t ProgramPathHash(std::u16string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char16_t unit : path) {
    for (unsigned byte : {static_cast<unsigned>(unit & 0xFF), static_cast<unsigned>(unit >> 8)}) {
      h ^= byte;
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

std::string InstanceMutexName(std::uint64_t hash) { return fmt::format("Local\\VexoZavira-{:016x}", hash); }

std::string InstanceRuntimeDir(std::optional<std::string_view> xdg_runtime_dir, std::uint32_t uid) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/') {
    std::string dir(*xdg_runtime_dir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  return fmt::format("/tmp/vexo-{}", uid);
}

std::optional<InstancePaths> LinuxInstancePaths(std::string_view program_path,
                                                std::optional<std::string_view> xdg_runtime_dir, std::uint32_t uid) {
  if (program_path.empty()) return std::nullopt;
  // The hash is defined over UTF-16; a path that is not valid UTF-8 is hashed
  // over its bytes widened one by one, so distinct paths still differ.
  std::u16string wide;
  if (auto converted = Utf16FromUtf8(program_path)) {
    wide = std::move(*converted);
  } else {
    for (char c : program_path) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  // Linux file names are case-sensitive: two paths differing in case are two
  // files, so the path is hashed as it is, not lower-cased.
  const std::uint64_t hash = ProgramPathHash(wide);
  InstancePaths p;
  p.dir = InstanceRuntimeDir(xdg_runtime_dir, uid);
  const std::string base = fmt::format("{}/VexoZavira-{:016x}", p.dir == "/" ? "" : p.dir, hash);
  p.lock_file = base + ".lock";
  p.socket_path = base + ".sock";
  if (p.socket_path.size() > kMaxSocketPathLength) return std::nullopt;
  return p;
}

bool KeepWaitingForPrevious(bool waitForPrevious, std::uint32_t waited_ms) {
  return waitForPrevious && waited_ms < kGuardWaitLimitMs;
}

bool KeepSearchingForInstance(std::uint32_t searched_ms) { return searched_ms <= kWindowSearchLimitMs; }

}  // namespace vexo::runner::logic
