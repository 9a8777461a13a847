#include "core/preset/storage.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "core/records/state_dir.hpp"
#include "platform/files.hpp"

namespace vexo::core::preset {

namespace fs = std::filesystem;
using records::WgError;

namespace {

constexpr log::Logger kLog("vexo_wg_core::preset::storage");

// The system's words for an error number: "Is a directory (os error 21)".
std::string os_words(std::error_code code) { return records::IoError::from_code(code, "").system_text(); }
std::string os_words(int code) { return os_words(std::error_code(code, std::generic_category())); }

// What one path holds.
struct FileRead {
  enum class Kind : std::uint8_t { Missing, Unreadable, Unparsable, Preset };
  Kind kind = Kind::Missing;
  std::string error;                   // Unreadable, Unparsable
  std::optional<std::string> content;  // the bytes, when they could be read
  std::optional<PresetRecord> record;  // Preset
};

FileRead read_file(const fs::path& path) {
  // A link is followed for reading (a user may link a preset in); writing
  // replaces the link itself.
  auto text = platform::read_regular_text(path, kPresetFileMaxBytes, platform::FileLinks::Follow);
  if (!text) {
    if (text.error().code == ENOENT) return {};
    return {FileRead::Kind::Unreadable, platform::regular_file_error_text(text.error().code), std::nullopt,
            std::nullopt};
  }
  if (!encoding::is_valid_utf8(*text)) {
    return {FileRead::Kind::Unreadable, "stream did not contain valid UTF-8", std::move(*text), std::nullopt};
  }
  auto record = parse_preset_yaml(*text);
  if (!record) return {FileRead::Kind::Unparsable, std::move(record.error()), std::move(*text), std::nullopt};
  return {FileRead::Kind::Preset, {}, std::nullopt, std::move(*record)};
}

bool is_preset_file(const fs::path& path) {
  const fs::path extension = path.extension();
  return extension == ".yaml" || extension == ".yml";
}

struct Listed {
  PresetRecord record;
  std::optional<fs::file_time_type> modified;
  bool at_shared_file = false;
};

// Whatever is at the target and holds no readable preset is kept aside
// before the new file replaces it: it may be a preset this version cannot
// read, or a damaged one that a person can still mend. A folder is left in
// place (the write then fails on it).
std::expected<void, WgError> keep_aside_before_write(const fs::path& target, const FileRead& held) {
  if (held.kind != FileRead::Kind::Unreadable && held.kind != FileRead::Kind::Unparsable) return {};
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory) return {};
  const fs::path copy = records::corrupt_copy_path(target);
  // A link is moved aside as it is (what it points to is never replaced
  // anyway); a regular file's content is copied exactly as it was read.
  std::optional<std::string_view> content;
  if (st.type() == fs::file_type::regular && held.content) content = *held.content;
  auto kept = platform::set_file_aside(target, copy, content ? &*content : nullptr);
  if (!kept) {
    return std::unexpected(
        WgError::PresetParse(fmt::format("write: {} holds no readable preset and could not be kept aside: {}",
                                         target.filename().string(), os_words(kept.error().code))));
  }
  kLog.warn("a file in the presets folder holds no readable preset and is kept aside before it is replaced",
            {{"path", target.string()}, {"error", held.error}, {"copy", copy.string()}});
  return {};
}

std::expected<fs::path, WgError> resolved_presets_dir() {
  auto dir = presets_dir();
  if (!dir) return std::unexpected(WgError::PresetParse("path resolution: " + dir.error()));
  return std::move(*dir);
}

std::expected<std::vector<PresetRecord>, WgError> listed_presets(const fs::path& dir) {
  auto presets = read_presets_dir(dir);
  if (!presets) return std::unexpected(WgError::PresetParse("list: " + presets.error()));
  return std::move(*presets);
}

WgError not_found(std::string_view name) {
  return WgError::PresetParse(fmt::format("preset {} not found", encoding::debug_quoted(name)));
}

}  // namespace

std::expected<fs::path, std::string> presets_dir() {
  auto state = records::require_client_state_dir();
  if (!state) return std::unexpected(std::string("no state dir"));
  return *state / kPresetsFolder;
}

std::expected<std::vector<PresetRecord>, std::string> load_presets() {
  auto dir = presets_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return read_presets_dir(*dir);
}

std::expected<std::vector<PresetRecord>, WgError> list_stored_presets() {
  auto stored = load_presets();
  if (!stored) return std::unexpected(WgError::PresetParse("list: " + stored.error()));
  return std::move(*stored);
}

std::expected<PresetRecord, WgError> find_stored_preset(std::string_view name) {
  auto stored = list_stored_presets();
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (auto& preset : *stored) {
    if (preset.name == name) return std::move(preset);
  }
  return std::unexpected(not_found(name));
}

std::expected<std::vector<PresetRecord>, std::string> read_presets_dir(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::vector<PresetRecord>{};

  std::vector<Listed> listed;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_words(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_words(ec));
    const fs::path& path = it->path();
    if (!is_preset_file(path)) continue;
    FileRead read = read_file(path);
    switch (read.kind) {
      case FileRead::Kind::Missing:  // removed since the listing
        continue;
      case FileRead::Kind::Unreadable:
        kLog.warn("preset read", {{"path", path.string()}, {"error", read.error}});
        continue;
      case FileRead::Kind::Unparsable:
        kLog.warn("preset parse", {{"path", path.string()}, {"error", read.error}});
        continue;
      case FileRead::Kind::Preset:
        break;
    }
    std::error_code time_ec;
    const fs::file_time_type modified = fs::last_write_time(path, time_ec);
    const bool at_shared_file = path.filename() == preset_shared_file(dir, read.record->name).filename();
    listed.push_back(Listed{std::move(*read.record), time_ec ? std::nullopt : std::optional(modified), at_shared_file});
  }
  if (ec) return std::unexpected(os_words(ec));

  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.record.name != b.record.name) return a.record.name < b.record.name;
    if (a.modified != b.modified) {
      if (!a.modified || !b.modified) return a.modified.has_value();
      return *a.modified > *b.modified;
    }
    return a.at_shared_file && !b.at_shared_file;
  });

  std::vector<PresetRecord> out;
  out.reserve(listed.size());
  std::uint64_t dropped = 0;
  for (Listed& entry : listed) {
    if (!out.empty() && out.back().name == entry.record.name) {
      ++dropped;
      continue;
    }
    out.push_back(std::move(entry.record));
  }
  if (dropped > 0) kLog.debug("a preset held in two files is listed from the one written last", {{"copies", dropped}});
  return out;
}

std::optional<PresetRecord> read_preset_at(const fs::path& path) { return read_file(path).record; }

bool holds_preset_named(const std::optional<PresetRecord>& held, std::string_view name) {
  return held && held->name == name;
}

std::expected<void, WgError> write_preset_file(const fs::path& dir, const PresetRecord& record) {
  const fs::path shared = preset_shared_file(dir, record.name);
  const fs::path own = preset_own_file(dir, record.name);
  const bool separate = own != shared;
  const FileRead at_shared = read_file(shared);
  const FileRead at_own = separate ? read_file(own) : FileRead{};
  const bool shared_holds = holds_preset_named(at_shared.record, record.name);
  const bool own_holds = separate && holds_preset_named(at_own.record, record.name);

  const FileRead* held = &at_shared;
  fs::path target = shared;
  std::optional<fs::path> second_copy;
  if (shared_holds) {
    if (own_holds) second_copy = own;
  } else if (own_holds) {
    if (at_shared.record) {
      target = own;
      held = &at_own;
    } else {
      second_copy = own;  // the shared file is free again: move there
    }
  } else if (at_shared.record) {
    if (!separate) return std::unexpected(WgError::PresetNameConflict(at_shared.record->name));
    if (at_own.record) return std::unexpected(WgError::PresetNameConflict(at_own.record->name));
    target = own;
    held = &at_own;
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(WgError::PresetParse("mkdir: " + os_words(ec)));

  auto text = preset_yaml_text(record);
  if (!text) return std::unexpected(WgError::PresetParse("yaml emit: " + text.error()));

  if (auto kept = keep_aside_before_write(target, *held); !kept) return kept;
  if (auto written = platform::replace_file_atomically(target, *text); !written) {
    return std::unexpected(WgError::PresetParse("write: " + os_words(written.error().code)));
  }

  if (second_copy) {
    fs::remove(*second_copy, ec);
    if (ec) {
      kLog.warn("a preset was saved at the file both app versions share, but its second copy could not be removed: " +
                os_words(ec));
    }
  }
  return {};
}

std::expected<void, WgError> save_preset_file(const PresetRecord& record) {
  auto dir = resolved_presets_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return write_preset_file(*dir, record);
}

std::expected<void, WgError> delete_preset_files(std::string_view name) {
  auto dir = resolved_presets_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path shared = preset_shared_file(*dir, name);
  const fs::path own = preset_own_file(*dir, name);
  std::vector<fs::path> candidates{shared};
  if (own != shared) candidates.push_back(own);
  for (const fs::path& path : candidates) {
    if (!holds_preset_named(read_preset_at(path), name)) continue;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(WgError::PresetParse("delete: " + os_words(ec)));
    }
  }
  return {};
}

std::expected<PresetRecord, WgError> duplicate_preset_files(std::string_view source, std::string_view new_name) {
  auto dir = resolved_presets_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string_view name = encoding::trim_white_space(new_name);
  if (name.empty()) return std::unexpected(WgError::PresetParse("new preset name is empty"));
  auto presets = listed_presets(*dir);
  if (!presets) return std::unexpected(std::move(presets.error()));
  auto named = [&](std::string_view wanted) {
    return std::find_if(presets->begin(), presets->end(), [&](const PresetRecord& p) { return p.name == wanted; });
  };
  if (named(name) != presets->end()) return std::unexpected(WgError::PresetNameConflict(std::string(name)));
  auto found = named(source);
  if (found == presets->end()) return std::unexpected(not_found(source));

  PresetRecord copy = std::move(*found);
  copy.name = std::string(name);
  copy.source_url.reset();
  copy.last_updated.reset();
  copy.catalog.reset();
  copy.subscription.reset();
  if (auto written = write_preset_file(*dir, copy); !written) return std::unexpected(std::move(written.error()));
  return copy;
}

std::expected<void, WgError> set_ai_via_comss(std::string_view name, bool enabled) {
  auto dir = resolved_presets_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto presets = listed_presets(*dir);
  if (!presets) return std::unexpected(std::move(presets.error()));
  auto found = std::find_if(presets->begin(), presets->end(), [&](const PresetRecord& p) { return p.name == name; });
  if (found == presets->end()) return std::unexpected(not_found(name));
  if (found->dns.ai_via_comss == enabled) return {};
  found->dns.ai_via_comss = enabled;
  return write_preset_file(*dir, *found);
}

std::string preset_slug(std::string_view name) {
  std::string slug;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(encoding::ascii_fold(c));
    } else if (!slug.empty() && slug.back() != '-') {
      // Every byte of a character outside ASCII lands here too; the run
      // still gives one "-".
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

std::string preset_file_stem(std::string_view name) {
  std::string slug = preset_slug(name);
  return slug.empty() ? std::string("preset") : slug;
}

fs::path preset_shared_file(const fs::path& dir, std::string_view name) {
  return dir / (preset_file_stem(name) + ".yaml");
}

fs::path preset_own_file(const fs::path& dir, std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !preset_slug(name).empty()) return preset_shared_file(dir, name);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data());
  return dir / (preset_file_stem(name) + "-" + encoding::hex_encode(digest.data(), 4) + ".yaml");
}

}  // namespace vexo::core::preset
