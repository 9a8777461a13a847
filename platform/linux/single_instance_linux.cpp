#include "platform/linux/single_instance_linux.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_options.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform {
namespace {

class LinuxInstanceLock final : public InstanceLock {
 public:
  explicit LinuxInstanceLock(int fd) : fd_(fd) {}
  LockAttempt try_take() override {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return LockAttempt::Taken;
    if (errno == EWOULDBLOCK || errno == EINTR) return LockAttempt::Busy;
    return LockAttempt::Failed;
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

bool send_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool LinuxSingleInstance::prepare_folder(const std::filesystem::path& folder, bool create) {
  if (create) ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return !create || (st.st_mode & 0777) == 0700;
}

std::expected<std::unique_ptr<InstanceLock>, OsError> LinuxSingleInstance::open_lock(
    const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(OsError{"open " + lock_file.string(), errno});
  return std::make_unique<LinuxInstanceLock>(fd);
}

HandOverResult LinuxSingleInstance::hand_over(const std::filesystem::path& endpoint,
                                              std::span<const std::uint8_t> message,
                                              std::chrono::milliseconds send_timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = endpoint.native();
  if (path.size() >= sizeof addr.sun_path) return HandOverResult::Failed;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return HandOverResult::Failed;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return HandOverResult::NoListener;
  // A hung instance cannot hold this start.
  (void)set_send_timeout(s.get(), send_timeout);
  bool sent = message.empty() || send_all(s.get(), message);
  ::shutdown(s.get(), SHUT_WR);
  return sent ? HandOverResult::Delivered : HandOverResult::Failed;
}

std::shared_ptr<SingleInstance> make_platform_single_instance() { return std::make_shared<LinuxSingleInstance>(); }

}  // namespace vexo::platform
