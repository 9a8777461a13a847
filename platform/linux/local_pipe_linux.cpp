#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/local_pipe.hpp"
#include "platform/unique_fd.hpp"
#include "platform/user_folders.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

std::expected<sockaddr_un, OsError> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return std::unexpected(OsError{"bind " + text, ENAMETOOLONG});
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// True when `path` is a socket of ours that no listener answers on any
// more: a crashed run left it, and it may be replaced.
bool is_stale_socket(const fs::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return false;
  return errno == ECONNREFUSED;
}

class LinuxPipeListener final : public PipeListener {
 public:
  LinuxPipeListener(UniqueFd fd, fs::path path, ino_t inode)
      : fd_(fd.release()), path_(std::move(path)), inode_(inode) {}
  ~LinuxPipeListener() override {
    if (fd_ >= 0) ::close(fd_);
    // Only the file this listener made: a later listener may have
    // replaced it after this one was released and its descriptor closed.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(path_.c_str());
  }
  int native_handle() const override { return fd_; }
  int release() override { return std::exchange(fd_, -1); }
  const fs::path& endpoint() const override { return path_; }

 private:
  int fd_;
  fs::path path_;
  ino_t inode_;
};

class LinuxLocalPipes final : public LocalPipes {
 public:
  std::expected<std::unique_ptr<PipeListener>, OsError> create(std::string_view pipe_path) override {
    auto path = endpoint_of(pipe_path);
    if (!path) return std::unexpected(path.error());
    auto addr = address_of(*path);
    if (!addr) return std::unexpected(addr.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(OsError{"socket " + path->string(), errno});
    const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
    if (::bind(fd.get(), sa, sizeof *addr) != 0) {
      int error = errno;
      if (error != EADDRINUSE || !is_stale_socket(*path, *addr)) {
        return std::unexpected(OsError{"bind " + path->string(), error});
      }
      ::unlink(path->c_str());
      if (::bind(fd.get(), sa, sizeof *addr) != 0) return std::unexpected(OsError{"bind " + path->string(), errno});
    }
    // The folder already keeps others out; the mode says the same for the
    // socket itself.
    if (::chmod(path->c_str(), 0600) != 0) {
      int error = errno;
      ::unlink(path->c_str());
      return std::unexpected(OsError{"chmod " + path->string(), error});
    }
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return std::unexpected(OsError{"inspect " + path->string(), errno});
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      int error = errno;
      ::unlink(path->c_str());
      return std::unexpected(OsError{"listen " + path->string(), error});
    }
    return std::make_unique<LinuxPipeListener>(std::move(fd), std::move(*path), st.st_ino);
  }

  bool peer_allowed(int connection) override {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
  }

  std::expected<fs::path, OsError> endpoint_of(std::string_view pipe_path) override {
    auto name = pipe_name_of(pipe_path);
    if (!name) return std::unexpected(name.error());
    auto folder = private_runtime_folder();
    if (!folder) return std::unexpected(folder.error());
    return *folder / *name;
  }
};

}  // namespace

std::shared_ptr<LocalPipes> make_platform_local_pipes() { return std::make_shared<LinuxLocalPipes>(); }

}  // namespace vexo::platform
