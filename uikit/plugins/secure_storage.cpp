/*
 * Keeps secrets in one file that is read, unsealed and decoded afresh for each operation, with no
 * copy cached between calls. A change loads all entries, edits the map and seals and replaces the
 * whole file. The public methods of LinuxSecureStorage take the mutex, while load() and save()
 * rely on the caller holding it. FakeSecureStorage does the same work on a plain map, with a
 * switch that makes each call fail.
 */
#include "uikit/plugins/secure_storage.hpp"

#include <cerrno>

#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "platform/user_folders.hpp"
#include "uikit/method_codec.hpp"

namespace vexo::uikit {
namespace {

// Far above any real use; a bigger file is not ours.
constexpr std::uint64_t kMaxFileSize = 16 * 1024 * 1024;

// Keys and values are stored as Bytes, not as text, and load() accepts nothing else, so the two
// must change together.
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Only builds the path; the folder is created by the first save().
std::filesystem::path default_secure_storage_path() {
  // Its own older rule: any $HOME that is set, else the shared temporary
  // folder.
  auto base = platform::config_folder(platform::HomeRule::NonEmpty);
  return base.value_or("/tmp") / "vexo-zavira" / "secure_storage.bin";
}

LinuxSecureStorage::LinuxSecureStorage(std::filesystem::path file, platform::DataProtection& protection)
    : file_(std::move(file)), protection_(protection) {}

std::expected<LinuxSecureStorage::Entries, std::string> LinuxSecureStorage::load() {
  auto read = platform::read_regular_file(file_, kMaxFileSize);
  if (!read) {
    // A missing file is an empty store, so the first write can create it. Other failures must stay
    // errors: were they taken as empty, the next write would replace the existing entries with a
    // single one.
    if (read.error().code == ENOENT) return Entries{};
    if (read.error().code == EINVAL || read.error().code == EFBIG) {
      return std::unexpected("secure storage: not a regular file of a sensible size");
    }
    return std::unexpected("secure storage: " + read.error().message());
  }
  Bytes blob = std::move(*read);
  auto plain = protection_.unprotect(blob);
  if (!plain) return std::unexpected("secure storage unseal: " + plain.error());
  auto value = decode_value(*plain);
  // A failed decode and a value that is not a map both give null here. The pointer looks into
  // value, which must live until the loop ends.
  auto* map = value ? value->get_if<ValueMap>() : nullptr;
  if (!map) return std::unexpected("secure storage: the sealed content is damaged");
  Entries entries;
  for (const auto& [k, v] : *map) {
    auto* kb = k.get_if<Bytes>();
    auto* vb = v.get_if<Bytes>();
    // One bad pair fails the whole load, since skipping it would drop that entry for good at the
    // next save.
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
  // Checked only after the wipe, so the plain bytes are cleared on failure too.
  if (!blob) return std::unexpected("secure storage seal: " + blob.error());

  std::error_code ec;
  auto dir = file_.parent_path();
  // Owner-only permissions are set just when the folder is created here; an existing folder keeps
  // its mode.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("secure storage folder: " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  auto written = platform::replace_file_atomically(file_, std::span<const std::uint8_t>(*blob),
                                                   platform::kUserOnlyFile);
  if (!written) return std::unexpected("secure storage write: " + platform::os_error_text(written.error().code));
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
  // Held from load to save, or two concurrent writes could start from the same entries and the
  // later save would lose the other's change. The mutex is not recursive, so load() and save()
  // must not lock it.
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
  // Nothing changed, so the file is neither rewritten nor created.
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
