#include "core/records/auto_memory.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "base/json/json_fields.hpp"
#include "core/records/state_files.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::core::records {

namespace fs = std::filesystem;
using json::Ordered;
using json::Value;

namespace {

// Only the present values: a measurement without values is {}.
Ordered measured_map_json(const std::map<std::string, Measured>& measured) {
  Ordered out = Ordered::object();
  for (const auto& [name, m] : measured) out[name] = write_measured(m);
  return out;
}

}  // namespace

VEXO_JSON_RECORD(Measured, "Measured", json::optional("ping_ms", &Measured::ping_ms),
                 json::optional("ping_at_ms", &Measured::ping_at_ms), json::optional("speed_bps", &Measured::speed_bps),
                 json::optional("speed_at_ms", &Measured::speed_at_ms));

VEXO_JSON_RECORD(KeyMemory, "KeyMemory", json::defaulted("only_marked", &KeyMemory::only_marked),
                 json::defaulted("marked", &KeyMemory::marked),
                 json::defaulted("measured", &KeyMemory::measured).writing(measured_map_json));

namespace {

constexpr log::Logger kMemoryLog{"vexo_wg_core::auto_group::memory"};
constexpr log::Logger kLastGoodLog{"vexo_wg_core::auto_group::last_good"};
constexpr log::Logger kOnlyLog{"vexo_wg_core::auto_group::only_record"};
constexpr auto kReadRetry = std::chrono::milliseconds(50);

// The log of each file and the start of its lines.
struct FileVoice {
  const log::Logger& log;
  std::string_view prefix;
};
FileVoice voice_of(std::string_view file) {
  if (file == kAutoLastGoodFile) return {kLastGoodLog, "auto last good: "};
  if (file == kAutoOnlyFile) return {kOnlyLog, "auto only: "};
  return {kMemoryLog, "auto memory: "};
}

// The texts carry the system's own words ("... (os error 13)"), without
// the operation and path.
WgError file_error(std::string_view file, std::string_view text) {
  return WgError::Clash(fmt::format("auto file {}: {}", file, text));
}
WgError file_error(std::string_view file, int code) {
  return file_error(file, IoError::from_errno(code, {}).system_text());
}

// Which objects of "auto_memory.json" are maps (a name given twice keeps
// the later entry): the top level (group keys) and each record's
// "measured" (member names), also in the array form. The records in them
// are strict.
bool memory_map_at(json::Path path) {
  if (path.empty()) return true;
  if (path.size() != 2) return false;
  const json::PathStep& step = path[1];
  return step.is_index ? step.index == 2 : step.key == "measured";
}

// Compact; a text that is not valid UTF-8 (a member name from outside) is
// written with replacement characters rather than failing the write.
std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string dump(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

// A KeyMemory in its own key order when it is one exactly as written by
// these rules; anything else (unknown keys, another form) as it was read.
std::string memory_entry_text(const Value& value) {
  if (auto memory = read_key_memory(value)) {
    Ordered canonical = write_key_memory(*memory);
    if (Value(canonical) == value) return dump(canonical);
  }
  return dump(value);
}

// The file's text, none when it is missing; one retry after 50 ms on any
// other failure.
std::expected<std::optional<std::string>, IoError> read_text_retrying(const fs::path& path) {
  auto text = read_state_file(path);
  if (!text && !text.error().is_not_found()) {
    std::this_thread::sleep_for(kReadRetry);
    text = read_state_file(path);
  }
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().is_not_found()) return std::optional<std::string>();
  return std::unexpected(std::move(text.error()));
}

}  // namespace

// ---- Records ----

json::Result<Measured> read_measured(const Value& value) { return json::read_record<Measured>(value); }

json::Result<KeyMemory> read_key_memory(const Value& value) { return json::read_record<KeyMemory>(value); }

Ordered write_measured(const Measured& measured) {
  Ordered all = json::write_record(measured);
  Ordered out = Ordered::object();
  for (auto& [key, item] : all.items()) {
    if (!item.is_null()) out[key] = std::move(item);
  }
  return out;
}

Ordered write_key_memory(const KeyMemory& memory) { return json::write_record(memory); }

// ---- Documents ----

std::optional<Value> parse_auto_file(std::string_view file, std::string_view text) {
  json::ParseOptions options;
  if (file == kAutoMemoryFile) {
    options.is_map = memory_map_at;
  } else {
    // Last good members are texts and restrictions are carried as they
    // are: nothing in them is a record of ours.
    options.is_map = [](json::Path) { return true; };
  }
  auto document = json::parse(text, options);
  if (!document || !document->is_object()) return std::nullopt;
  return std::move(*document);
}

std::string auto_file_text(std::string_view file, const Value& document) {
  if (!document.is_object()) return dump(document);
  const bool memory = file == kAutoMemoryFile;
  std::string out = "{";
  // The object's own order is ascending byte order of the keys.
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (out.size() > 1) out += ',';
    out += dump(Value(it.key()));
    out += ':';
    out += memory ? memory_entry_text(*it) : dump(*it);
  }
  out += '}';
  return out;
}

KeyMemory key_memory_in(const Value& document, std::string_view key) {
  if (!document.is_object()) return {};
  auto it = document.find(key);
  if (it == document.end()) return {};
  return read_key_memory(*it).value_or(KeyMemory{});
}

std::map<std::string, std::string> last_good_entries(const Value& document) {
  std::map<std::string, std::string> out;
  if (!document.is_object()) return out;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

// ---- Files in a folder ----

std::expected<Value, IoError> read_auto_file(const fs::path& dir, std::string_view file) {
  auto text = read_text_retrying(dir / file);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Value::object();
  return parse_auto_file(file, **text).value_or(Value::object());
}

KeyMemory load_key_memory(const fs::path& dir, std::string_view key) {
  auto document = read_auto_file(dir, kAutoMemoryFile);
  if (!document) {
    kMemoryLog.warn("auto memory: the file could not be read",
                    {{"key", std::string(key)}, {"error", document.error().system_text()}});
    return {};
  }
  return key_memory_in(*document, key);
}

std::optional<std::string> load_last_good_member(const fs::path& dir, std::string_view key) {
  auto document = read_auto_file(dir, kAutoLastGoodFile);
  if (!document) {
    kLastGoodLog.warn("auto last good: the file could not be read",
                      {{"key", std::string(key)}, {"error", document.error().system_text()}});
    return std::nullopt;
  }
  auto it = document->find(key);
  if (it == document->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, WgError> update_auto_file(const fs::path& dir, std::string_view file,
                                              const AutoFileChange& change) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(file_error(file, ec.value()));
  fs::path lock_path = dir / fmt::format("{}.lock", file);
  // Held until `lock` closes, after the rename.
  auto lock = platform::lock_file(lock_path);
  if (!lock) return std::unexpected(file_error(file, lock.error().code));

  fs::path path = dir / file;
  auto text = read_text_retrying(path);
  // Writing now would destroy a file that may hold every group's memory.
  if (!text) return std::unexpected(file_error(file, text.error().system_text()));
  Value document = Value::object();
  if (*text) {
    if (auto parsed = parse_auto_file(file, **text)) {
      document = std::move(*parsed);
    } else {
      // The fresh object replaces what was there: keep that first, and
      // write nothing when it cannot be kept.
      fs::path copy = corrupt_copy_path(path);
      const std::string_view content = **text;
      auto kept = platform::set_file_aside(path, copy, &content);
      if (!kept) return std::unexpected(file_error(file, kept.error().code));
      FileVoice voice = voice_of(file);
      voice.log.warn(fmt::format("{}the file holds no JSON object; a copy is kept aside", voice.prefix),
                     {{"copy", copy.string()}});
    }
  }

  auto write = change(document);
  if (!write) return std::unexpected(std::move(write.error()));
  if (!*write) return {};
  if (!document.is_object()) return std::unexpected(file_error(file, "the changed document is not an object"));
  fs::path temp = dir / fmt::format("{}.{}.tmp", file, ::getpid());
  auto written = write_file_atomically(path, auto_file_text(file, document), temp);
  if (!written) return std::unexpected(file_error(file, written.error().system_text()));
  return {};
}

}  // namespace vexo::core::records
