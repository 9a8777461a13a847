#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/linux/spawn_signals_linux.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace vexo::platform {
namespace fs = std::filesystem;

fs::path program_path() {
  auto path = program_path_or_error();
  return path ? *std::move(path) : fs::path{};
}

std::expected<fs::path, OsError> program_path_or_error() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(OsError{"read /proc/self/exe", ec.value()});
  if (!path.is_absolute()) return std::unexpected(OsError{"read /proc/self/exe", ENOENT});
  return path;
}

std::expected<void, OsError> start_detached_process(const fs::path& program,
                                                    const std::vector<std::string>& arguments) {
  const std::string what = "start " + program.string();
  if (program.empty() || !program.is_absolute()) return std::unexpected(OsError{what, ENOENT});
  std::string file = program.string();
  std::vector<std::string> copies;
  copies.reserve(arguments.size() + 1);
  copies.push_back(file);
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The new program leads a session of its own.
  posix_spawnattr_t attr;
  if (int rc = linux_spawn::init_with_default_signals(attr, POSIX_SPAWN_SETSID); rc != 0) {
    return std::unexpected(OsError{what, rc});
  }
  pid_t pid = -1;
  // glibc reports a failed exec as the spawn's own error.
  int rc = ::posix_spawn(&pid, file.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(OsError{what, rc});
  // Reaped when it ends, so that no zombie stays behind while this process
  // runs on; a process that ends first leaves it to init.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<std::uint64_t, OsError> resident_memory_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::unexpected(OsError{"read /proc/self/statm", errno});
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || page <= 0) return std::unexpected(OsError{"read /proc/self/statm", EINVAL});
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

}  // namespace vexo::platform
