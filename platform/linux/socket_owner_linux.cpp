#include "platform/linux/socket_owner_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"

namespace vexo::platform {
namespace {

// Far above any real table (a row is about 150 bytes); a larger one is
// refused rather than read into memory.
constexpr std::size_t kMaxTableBytes = 64 * 1024 * 1024;

// Token `index` of a line split at blanks, or empty.
std::string_view token(std::string_view line, std::size_t index) {
  std::size_t pos = 0;
  for (std::size_t i = 0;; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
    const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
    if (i == index) return line.substr(pos, end - pos);
    pos = end;
  }
}

template <class T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, 16);
  return ec == std::errc() && ptr == end;
}

// "0100007F:0035": the address as the kernel prints it (each 32-bit word
// in the host's byte order of its memory, so copying the word back gives
// network order) and the port as a number.
bool parse_endpoint(std::string_view text, bool v6, IpBytes& ip, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon);
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  ip = IpBytes{};
  ip.v6 = v6;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(w * 8, 8), word)) return false;
    std::memcpy(ip.bytes.data() + w * 4, &word, 4);
  }
  const std::string_view port_text = text.substr(colon + 1);
  return port_text.size() == 4 && parse_hex(port_text, port);
}

std::expected<std::string, OsError> read_proc_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(OsError{"open " + path, errno});
  std::string text;
  std::array<char, 64 * 1024> chunk{};
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{"read " + path, errno});
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxTableBytes)
      return std::unexpected(OsError{"read " + path, EFBIG});
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Whether one of the process's descriptors is the socket; a process that
// cannot be inspected (gone, or not ours to read) holds nothing we can see.
bool holds_socket(int proc_fd, const char* pid, std::string_view wanted) {
  const std::string fd_dir = std::string(pid) + "/fd";
  UniqueFd dir_fd(::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return false;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return false;
  const int fds = dir_fd.release();  // closedir closes it
  std::array<char, 64> link{};
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(fds, entry->d_name, link.data(), link.size());
    if (n > 0 && static_cast<std::size_t>(n) < link.size() &&
        std::string_view(link.data(), static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

class LinuxSocketOwners final : public SocketOwners {
 public:
  std::expected<std::vector<SocketRow>, OsError> table(SocketProtocol protocol, bool v6) override {
    std::string path = protocol == SocketProtocol::Tcp ? "/proc/net/tcp" : "/proc/net/udp";
    if (v6) path += "6";
    auto text = read_proc_text(path);
    if (!text) {
      // A system without IPv6 has no table for it: no rows.
      if (v6 && text.error().code == ENOENT) return std::vector<SocketRow>{};
      return std::unexpected(std::move(text.error()));
    }
    return parse_proc_net_table(*text, v6);
  }

  std::expected<std::uint32_t, OsError> owner_pid(const SocketRow& row) override {
    const std::string wanted = "socket:[" + std::to_string(row.owner) + "]";
    UniqueFd proc_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc_fd.valid()) return std::unexpected(OsError{"open /proc", errno});
    DIR* dir = ::fdopendir(proc_fd.get());
    if (dir == nullptr) return std::unexpected(OsError{"open /proc", errno});
    const int fd = proc_fd.release();
    std::optional<std::uint32_t> pid;
    while (const dirent* entry = ::readdir(dir)) {
      if (!all_digits(entry->d_name)) continue;
      if (!holds_socket(fd, entry->d_name, wanted)) continue;
      std::uint32_t value = 0;
      const std::string_view name(entry->d_name);
      auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
      if (ec == std::errc() && ptr == name.data() + name.size()) {
        pid = value;
        break;
      }
    }
    ::closedir(dir);
    if (!pid) return std::unexpected(OsError{"find the holder of " + wanted, ENOENT});
    return *pid;
  }

  std::expected<std::string, OsError> image_path(std::uint32_t pid) override {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(OsError{"readlink " + link, errno});
    // A full buffer may hold a cut path.
    if (static_cast<std::size_t>(n) >= buffer.size()) return std::unexpected(OsError{"readlink " + link, ENAMETOOLONG});
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
};

}  // namespace

std::vector<SocketRow> parse_proc_net_table(std::string_view text, bool v6) {
  std::vector<SocketRow> rows;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    SocketRow row;
    if (!parse_endpoint(token(line, 1), v6, row.local_address, row.local_port)) continue;
    if (!parse_endpoint(token(line, 2), v6, row.remote_address, row.remote_port)) continue;
    const std::string_view inode = token(line, 9);
    auto [ptr, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), row.owner);
    if (inode.empty() || ec != std::errc() || ptr != inode.data() + inode.size() || row.owner == 0) continue;
    rows.push_back(row);
  }
  return rows;
}

std::shared_ptr<SocketOwners> make_platform_socket_owners() { return std::make_shared<LinuxSocketOwners>(); }

}  // namespace vexo::platform
