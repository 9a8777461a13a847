#include "uikit/plugins/secure_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/data_protection.hpp"
#include "uikit/method_codec.hpp"

namespace vexo::uikit {
namespace {

// Far above any real use; a bigger file is not ours.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::filesystem::path default_secure_storage_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = "/tmp";
  }
  return base / "vexo-zavira" / "secure_storage.bin";
}

LinuxSecureStorage::LinuxSecureStorage(std::filesystem::path file, platform::DataProtection& protection)
    : file_(std::move(file)), protection_(protection) {}

std::expected<LinuxSecureStorage::Entries, std::string> LinuxSecureStorage::load() {
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Entries{};
    return std::unexpected(errno_text("secure storage open"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    ::close(fd);
    return std::unexpected("secure storage: not a regular file of a sensible size");
  }
  Bytes blob(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < blob.size()) {
    ssize_t n = ::read(fd, blob.data() + got, blob.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected("secure storage: short read");
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto plain = protection_.unprotect(blob);
  if (!plain) return std::unexpected("secure storage unseal: " + plain.error());
  auto value = decode_value(*plain);
  auto* map = value ? value->get_if<ValueMap>() : nullptr;
  if (!map) return std::unexpected("secure storage: the sealed content is damaged");
  Entries entries;
  for (const auto& [k, v] : *map) {
    auto* kb = k.get_if<Bytes>();
    auto* vb = v.get_if<Bytes>();
    if (!kb || !vb) return std::unexpected("secure storage: the sealed content is damaged");
    entries[std::string(kb->begin(), kb->end())] = std::string(vb->begin(), vb->end());
  }
  return entries;
}

std::expected<void, std::string> LinuxSecureStorage::save(const Entries& entries) {
  ValueMap map;
  map.reserve(entries.size());
  for (const auto& [k, v] : entries) map.emplace_back(Value(to_bytes(k)), Value(to_bytes(v)));
  Bytes plain = encode_value(Value(std::move(map)));
  auto blob = protection_.protect(plain);
  // The plain form held secrets.
  std::fill(plain.begin(), plain.end(), 0);
  if (!blob) return std::unexpected("secure storage seal: " + blob.error());

  std::error_code ec;
  auto dir = file_.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("secure storage folder: " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  auto tmp = file_;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text("secure storage create"));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < blob->size()) {
    ssize_t n = ::write(fd, blob->data() + done, blob->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    auto text = errno_text("secure storage write");
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> LinuxSecureStorage::read(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  auto it = entries->find(key);
  if (it == entries->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> LinuxSecureStorage::write(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  (*entries)[key] = value;
  return save(*entries);
}

std::expected<void, std::string> LinuxSecureStorage::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  if (entries->erase(key) == 0) return {};
  return save(*entries);
}

std::expected<std::optional<std::string>, std::string> FakeSecureStorage::read(const std::string& key) {
  if (fail) return std::unexpected("fake secure storage failure");
  auto it = entries.find(key);
  if (it == entries.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> FakeSecureStorage::write(const std::string& key, const std::string& value) {
  if (fail) return std::unexpected("fake secure storage failure");
  entries[key] = value;
  return {};
}

std::expected<void, std::string> FakeSecureStorage::remove(const std::string& key) {
  if (fail) return std::unexpected("fake secure storage failure");
  entries.erase(key);
  return {};
}

}  // namespace vexo::uikit
