#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform {
namespace fs = std::filesystem;

namespace {

// Tries of a fresh random name before giving up on EEXIST.
constexpr int kNameTries = 16;

std::expected<std::uint64_t, int> random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

fs::path folder_of(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

std::expected<int, OsError> open_temp(const fs::path& temp, fs::perms mode) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode & fs::perms::mask));
  if (fd < 0) return std::unexpected(OsError{"create " + temp.string(), errno});
  // The mode asked for, whatever the process's file-creation mask took away.
  if (::fchmod(fd, static_cast<mode_t>(mode & fs::perms::mask)) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(OsError{"create " + temp.string(), err});
  }
  return fd;
}

// Hands every chunk read from `fd` to `take` (which may stop the reading
// with an error) until the end of the file.
template <class Take>
std::expected<void, OsError> read_chunks(int fd, const fs::path& path, Take take) {
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{"read " + path.string(), errno});
    }
    if (n == 0) return {};
    if (auto taken = take(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n))); !taken) {
      return taken;
    }
  }
}

}  // namespace

fs::path temp_sibling_path(const fs::path& target) {
  // getrandom() does not fail for 8 bytes once the pool is ready; without it
  // the address of a local and the clock still differ between calls.
  std::uint64_t value = random_u64().value_or(reinterpret_cast<std::uintptr_t>(&target) ^
                                              static_cast<std::uint64_t>(::time(nullptr)));
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(value));
  auto name = target.filename().string() + "." + std::to_string(::getpid()) + "." + hex.data() + ".tmp";
  return target.parent_path() / name;
}

namespace {

// The process id of a name "<target name>.<pid>.<16 hex digits>.tmp".
std::optional<pid_t> temp_sibling_pid(std::string_view name, std::string_view target) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHex = 16;
  if (!name.starts_with(target) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(target.size(), name.size() - target.size() - kSuffix.size());
  // ".<pid>.<hex>"
  if (rest.size() < 1 + 1 + 1 + kHex || rest.front() != '.' || rest[rest.size() - kHex - 1] != '.') return std::nullopt;
  const std::string_view hex = rest.substr(rest.size() - kHex);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  const std::string_view digits = rest.substr(1, rest.size() - kHex - 2);
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// A process that exists, also one of another user (EPERM).
bool process_is_live(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::size_t remove_stale_temp_siblings(const fs::path& target) {
  const std::string target_name = target.filename().string();
  if (target_name.empty()) return 0;
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto pid = temp_sibling_pid(name, target_name);
    if (!pid || process_is_live(*pid)) continue;
    // unlink() removes a link itself, never what it points to; a folder of
    // that name is left alone.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<AtomicFileWriter, OsError> AtomicFileWriter::create(const fs::path& target, fs::perms mode) {
  for (int attempt = 0;; ++attempt) {
    fs::path temp = temp_sibling_path(target);
    auto fd = open_temp(temp, mode);
    if (fd) return AtomicFileWriter(target, std::move(temp), *fd);
    if (fd.error().code != EEXIST || attempt + 1 == kNameTries) return std::unexpected(fd.error());
  }
}

std::expected<AtomicFileWriter, OsError> AtomicFileWriter::create(const fs::path& target, fs::perms mode,
                                                                  const fs::path& temp) {
  // unlink() removes a link itself, not what it points to; a name planted
  // again in between makes the exclusive create fail rather than follow it.
  ::unlink(temp.c_str());
  auto fd = open_temp(temp, mode);
  if (!fd) return std::unexpected(fd.error());
  return AtomicFileWriter(target, temp, *fd);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})), fd_(std::exchange(other.fd_, -1)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::expected<void, OsError> AtomicFileWriter::fail(std::string what, int code) {
  discard();
  return std::unexpected(OsError{std::move(what), code});
}

std::expected<void, OsError> AtomicFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(OsError{"write " + target_.string(), EBADF});
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + temp_.string(), errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, OsError> AtomicFileWriter::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, OsError> AtomicFileWriter::finish_temp() {
  if (fd_ < 0) return std::unexpected(OsError{"write " + target_.string(), EBADF});
  if (::fsync(fd_) != 0) return fail("flush " + temp_.string(), errno);
  // A delayed write error shows at close.
  if (::close(std::exchange(fd_, -1)) != 0) return fail("close " + temp_.string(), errno);
  return {};
}

std::expected<void, OsError> AtomicFileWriter::commit() {
  return commit([](const fs::path& temp, const fs::path& target) {
    return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  });
}

std::expected<void, OsError> AtomicFileWriter::commit(const Placement& place) {
  if (auto done = finish_temp(); !done) return done;
  if (const int err = place(temp_, target_); err != 0) {
    return fail("replace " + target_.string() + " with " + temp_.string(), err);
  }
  temp_.clear();
  // The rename itself lasts once the folder is flushed. Not every file
  // system can flush a folder; the new content is in place either way.
  UniqueFd dir(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

std::expected<void, OsError> AtomicFileWriter::commit_new() {
  if (auto done = finish_temp(); !done) return done;
  // link() refuses an existing name where rename() would replace it.
  if (::link(temp_.c_str(), target_.c_str()) != 0) return fail("create " + target_.string(), errno);
  discard();
  UniqueFd dir(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

std::expected<void, OsError> replace_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                     fs::perms mode) {
  auto writer = AtomicFileWriter::create(target, mode);
  if (!writer) return std::unexpected(writer.error());
  if (auto wrote = writer->write(bytes); !wrote) return wrote;
  return writer->commit();
}

std::expected<void, OsError> replace_file_atomically(const fs::path& target, std::string_view bytes, fs::perms mode) {
  return replace_file_atomically(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                 mode);
}

std::expected<void, OsError> copy_file_atomically(const fs::path& source, const fs::path& target, fs::perms mode) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(OsError{"read " + source.string(), errno});
  auto writer = AtomicFileWriter::create(target, mode);
  if (!writer) return std::unexpected(writer.error());
  auto copied = read_chunks(in.get(), source,
                            [&](std::span<const std::uint8_t> chunk) { return writer->write(chunk); });
  if (!copied) return copied;
  return writer->commit();
}

namespace {

struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opened without blocking (a FIFO without a writer would hold the open
// forever) and checked on the descriptor, so that what is read is what was
// checked.
std::expected<RegularFile, OsError> open_regular(const fs::path& path, std::uint64_t max_bytes, FileLinks links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == FileLinks::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return std::unexpected(OsError{"open " + path.string(), errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError{"read " + path.string(), errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError{"read " + path.string() + " (not a regular file)", EINVAL});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(OsError{"read " + path.string(), EFBIG});
  }
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, OsError> read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                                                    FileLinks links) {
  auto file = open_regular(path, max_bytes, links);
  if (!file) return std::unexpected(file.error());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(file->size));
  auto read = read_chunks(file->fd.get(), path,
                          [&](std::span<const std::uint8_t> chunk) -> std::expected<void, OsError> {
                            // It may have grown since fstat.
                            if (out.size() + chunk.size() > max_bytes)
                              return std::unexpected(OsError{"read " + path.string(), EFBIG});
                            out.insert(out.end(), chunk.begin(), chunk.end());
                            return {};
                          });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<UniqueFd, OsError> lock_file(const fs::path& path) {
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return std::unexpected(OsError{"open " + path.string(), errno});
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(OsError{"lock " + path.string(), errno});
  }
  return lock;
}

std::expected<void, OsError> sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(OsError{"open " + folder.string(), errno});
  if (::fsync(dir.get()) != 0) return std::unexpected(OsError{"flush " + folder.string(), errno});
  return {};
}

std::string regular_file_error_text(int code) {
  if (code == EINVAL) return "not a regular file";
  if (code == EFBIG) return "file too large";
  return os_error_text(code);
}

std::expected<std::string, OsError> read_regular_text(const fs::path& path, std::uint64_t max_bytes, FileLinks links) {
  auto bytes = read_regular_file(path, max_bytes, links);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::uint64_t, OsError> check_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                                         FileLinks links) {
  auto file = open_regular(path, max_bytes, links);
  if (!file) return std::unexpected(file.error());
  return file->size;
}

std::expected<void, OsError> set_file_aside(const fs::path& path, const fs::path& aside,
                                            const std::string_view* content) {
  if (content != nullptr) {
    auto existing = read_regular_file(aside, content->size());
    if (existing && std::string_view(reinterpret_cast<const char*>(existing->data()), existing->size()) == *content) {
      return {};
    }
    return replace_file_atomically(aside, *content);
  }
  if (::rename(path.c_str(), aside.c_str()) == 0) return {};
  int err = errno;
  // An older copy of another kind (a folder over a file, or the reverse)
  // stands in the way; only an empty folder is removed, never a tree.
  if (err != ENOTDIR && err != EISDIR && err != ENOTEMPTY && err != EEXIST) {
    return std::unexpected(OsError{"move " + path.string() + " aside", err});
  }
  std::error_code ec;
  fs::remove(aside, ec);
  if (ec) return std::unexpected(OsError{"remove " + aside.string(), ec.value()});
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected(OsError{"move " + path.string() + " aside", errno});
  return {};
}

}  // namespace vexo::platform
