// Linux stand-in for the Windows data-protection service: AES-256-GCM under a
// random per-user key. The key lives in a file that only the user can read,
// so a blob opens only for the same user (as the Windows service promises).

#include "platform/linux/data_protection_linux.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/crypto/aead.hpp"
#include "platform/files.hpp"
#include "platform/user_folders.hpp"

namespace vexo::platform {
namespace {

constexpr std::uint8_t kMagic[] = {'V', 'X', 'D', 'P', 1};
constexpr crypto::AeadAlgorithm kAlgorithm = crypto::AeadAlgorithm::Aes256Gcm;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = crypto::kAeadTagBytes;
constexpr std::size_t kKey = 32;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::filesystem::path default_user_key_path() {
  // No account-database fall-back: the key stays where it has always been.
  auto config = config_folder(HomeRule::Absolute);
  if (!config) return {};
  return *config / "vexo-zavira" / "user.key";
}

LinuxDataProtection::LinuxDataProtection(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}

std::expected<Bytes, std::string> LinuxDataProtection::load_key(bool create) {
  std::lock_guard lock(mutex_);
  if (!key_.empty()) return key_;
  if (key_path_.empty()) return std::unexpected("no folder for the user key");

  int fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(key_path_.parent_path(), ec);
    if (ec) return std::unexpected("user key folder: " + ec.message());
    ::chmod(key_path_.parent_path().c_str(), 0700);
    Bytes fresh(kKey);
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return std::unexpected("no random key");
    // A key made by another process meanwhile is kept: its key wins.
    auto writer = AtomicFileWriter::create(key_path_, kUserOnlyFile);
    if (!writer) return std::unexpected(writer.error().message());
    auto made = writer->write(std::span<const std::uint8_t>(fresh));
    if (made) made = writer->commit_new();
    if (!made && made.error().code != EEXIST) return std::unexpected(made.error().message());
    fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return std::unexpected(errno_text("user key"));

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return std::unexpected("user key file is not private to this user");
  }
  Bytes key(kKey);
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKey)) return std::unexpected("user key file is damaged");
  key_ = key;
  return key_;
}

std::expected<Bytes, std::string> LinuxDataProtection::protect(std::span<const std::uint8_t> plain) {
  auto key = load_key(true);
  if (!key) return std::unexpected(key.error());
  Bytes out(std::begin(kMagic), std::end(kMagic));
  std::array<std::uint8_t, kNonce> nonce{};
  if (RAND_bytes(nonce.data(), kNonce) != 1) return std::unexpected("no random nonce");
  out.insert(out.end(), nonce.begin(), nonce.end());
  std::size_t body = out.size();
  out.resize(body + plain.size() + kTag);

  auto sealer = crypto::AeadKey::make(kAlgorithm, *key);
  bool ok = sealer && sealer->seal(nonce, kMagic, plain, out.data() + body,
                                   std::span<std::uint8_t, kTag>(out.data() + body + plain.size(), kTag));
  if (!ok) return std::unexpected("encryption failed");
  return out;
}

std::expected<Bytes, std::string> LinuxDataProtection::unprotect(std::span<const std::uint8_t> blob) {
  constexpr std::size_t head = sizeof kMagic + kNonce;
  if (blob.size() < head + kTag || !std::equal(std::begin(kMagic), std::end(kMagic), blob.begin())) {
    return std::unexpected("not a protected blob");
  }
  auto key = load_key(false);
  if (!key) return std::unexpected(key.error());
  std::size_t n = blob.size() - head - kTag;
  Bytes plain(n);
  auto opener = crypto::AeadKey::make(kAlgorithm, *key);
  bool ok = opener && opener->open(blob.subspan(sizeof kMagic, kNonce), kMagic, blob.subspan(head, n), plain.data(),
                                   blob.last<kTag>());
  if (!ok) return std::unexpected("the blob does not open for this user");
  return plain;
}

std::shared_ptr<DataProtection> make_platform_data_protection() {
  return std::make_shared<LinuxDataProtection>(default_user_key_path());
}

}  // namespace vexo::platform
