/*
 * Turns the cache record into YAML text and back. Writing sends a fixed order of events through a
 * wrapper around the libyaml emitter, which remembers the first error, so the code that walks the
 * record does not test each step. Reading parses the text to a tree, then builds the record from
 * the leaves up, and the first fault is handed back through every level. Both directions spell out
 * the same key names, so a field added or renamed on one side must be changed on the other too.
 */
#include "engine/app/profile/cache_file.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::profile {

namespace cfg = vexo::engine::schema;

// ---------------------------------------------------------------- writing

namespace {

// The emitter plus the error of the first event that failed.
class Emitter {
 public:
  Emitter() {
    // libyaml returns 0 on failure. ok_ then stays false, and every later event is dropped before
    // it reaches the emitter.
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) {
      error_ = "cannot initialize the YAML writer";
      return;
    }
    initialized_ = true;
    // The emitter keeps this pointer for its callback, so the object must stay at one address; the
    // deleted copy operations, which also rule out moves, ensure that.
    yaml_emitter_set_output(&emitter_, &Emitter::write_out, this);
    // Lets text such as "café" stand as it is instead of being escaped.
    yaml_emitter_set_unicode(&emitter_, 1);
    // No folding of long quoted texts: one entry, one line.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~Emitter() {
    // Tests initialized_ and not ok_, because ok_ also turns false on a later write error, when
    // the emitter still holds memory to free.
    if (initialized_) yaml_emitter_delete(&emitter_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Leaves out_ moved from, so call it once, and after stream_end: the emitter buffers its output
  // and the text may be cut short before that.
  std::string take_output() { return std::move(out_); }

  void stream_start() {
    yaml_event_t e;
    init(yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING), e, "stream start");
  }
  void stream_end() {
    yaml_event_t e;
    init(yaml_stream_end_event_initialize(&e), e, "stream end");
  }
  void document_start() {
    yaml_event_t e;
    // The last argument marks the start as implicit, so no "---" line is asked for.
    init(yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1), e, "document start");
  }
  void document_end() {
    yaml_event_t e;
    init(yaml_document_end_event_initialize(&e, 1), e, "document end");
  }
  void mapping_start() {
    yaml_event_t e;
    init(yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE), e, "mapping");
  }
  void mapping_end() {
    yaml_event_t e;
    init(yaml_mapping_end_event_initialize(&e), e, "mapping end");
  }
  void flow_sequence_start() {
    yaml_event_t e;
    // Flow style puts a whole history on one line, as in [true, false, true].
    init(yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1, YAML_FLOW_SEQUENCE_STYLE), e, "sequence");
  }
  void sequence_end() {
    yaml_event_t e;
    init(yaml_sequence_end_event_initialize(&e), e, "sequence end");
  }

  // A text: plain where the plain form reads back as text (the emitter may
  // still pick a quoted style where plain is not possible), double-quoted
  // otherwise.
  void text(std::string_view value) {
    // A group named "123" would read back as a number if left plain, so it is quoted; "node-1"
    // resolves to text and may stay plain.
    bool plain = cfg::resolve_plain(value) == cfg::ScalarType::Text;
    // Line breaks and control characters read best as escapes.
    for (char c : value) {
      // Without the cast, bytes from 0x80 up are negative where char is signed, and every
      // non-ASCII text would count as holding control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) plain = false;
    }
    scalar(value, plain ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
  }
  // A plain scalar that the core schema reads as a number or a flag.
  void plain(std::string_view value) { scalar(value, YAML_PLAIN_SCALAR_STYLE); }

 private:
  // Called by libyaml whenever it flushes its buffer, so one document may arrive in several
  // pieces. Returning 1 reports success.
  static int write_out(void* data, unsigned char* buffer, size_t size) {
    static_cast<Emitter*>(data)->out_.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  void scalar(std::string_view value, yaml_scalar_style_t style) {
    yaml_event_t e;
    // The length is passed explicitly, so the view needs no terminator. libyaml copies the bytes,
    // so the const_cast leads to no write. The two 1s allow the tag to be left out in both plain
    // and quoted form.
    int made = yaml_scalar_event_initialize(&e, nullptr, nullptr,
                                            reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
                                            static_cast<int>(value.size()), 1, 1, style);
    // If an earlier error is already held, control falls through to init, which returns without
    // replacing it.
    if (!made && ok_) {
      ok_ = false;
      // The event constructor refuses only a text that is not UTF-8 (or
      // memory).
      error_ = "a text is not valid UTF-8";
      return;
    }
    init(made, e, "scalar");
  }

  // Takes over the event that the caller has just built. One that was never made needs no cleanup;
  // one made after an earlier error is deleted here, as the emitter will not get it. Only the
  // first error is kept, since later ones tend to follow from it.
  void init(int made, yaml_event_t& e, const char* what) {
    if (!made) {
      if (ok_) {
        ok_ = false;
        error_ = fmt::format("cannot create the {} event", what);
      }
      return;
    }
    if (!ok_) {
      yaml_event_delete(&e);
      return;
    }
    // The emitter owns the event from here, also when it fails.
    if (!yaml_emitter_emit(&emitter_, &e)) {
      ok_ = false;
      error_ = emitter_.problem != nullptr ? emitter_.problem : "the YAML writer failed";
    }
  }

  yaml_emitter_t emitter_{};
  // Set once by the constructor and never cleared; it decides whether there is an emitter to
  // delete.
  bool initialized_ = false;
  bool ok_ = false;
  std::string error_;
  std::string out_;
};

// The shortest text that reads back to the same double, always in a form
// the core schema takes as a float (so a large whole number does not read
// as an out-of-range integer).
std::string float_text(double v) {
  // to_chars would write "nan" and "inf", which YAML reads as text, so these values are spelled
  // out first.
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buffer[64];
  // With no precision given, to_chars yields the shortest form that reads back exactly, at most 24
  // characters for a double, so the buffer has room to spare.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  // 42 comes out as "42" and becomes "42.0", and negative zero becomes "-0.0". 1e300 gives
  // "1e+300", which already reads as a float.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

// Inside a mapping the emitter takes nodes alternately as key and value, so each key must be
// followed by exactly one value. std::map iterates in sorted order, which makes equal maps give
// equal text.
void emit_text_map(Emitter& em, const std::map<std::string, std::string>& map) {
  em.mapping_start();
  for (const auto& [k, v] : map) {
    em.text(k);
    em.text(v);
  }
  em.mapping_end();
}

// Numbers and flags go through plain, because text would quote them and they would then read back
// as strings.
void emit_site_stats(Emitter& em, const SiteStats& s) {
  em.mapping_start();
  em.text("delay_history");
  em.flow_sequence_start();
  for (double d : s.delay_history) em.plain(float_text(d));
  em.sequence_end();
  em.text("success_history");
  em.flow_sequence_start();
  for (bool b : s.success_history) em.plain(b ? "true" : "false");
  em.sequence_end();
  em.text("last_attempt_secs");
  em.plain(std::to_string(s.last_attempt_secs));
  em.mapping_end();
}

// The fields sit at fixed depths: penalty maps a key to a record, while site_stats maps an outer
// key to an inner key to a record. Each mapping_start needs its mapping_end, or the events that
// follow land at the wrong level.
void emit_smart_state(Emitter& em, const SmartStateData& data) {
  em.mapping_start();
  em.text("penalty");
  em.mapping_start();
  for (const auto& [k, p] : data.penalty) {
    em.text(k);
    em.mapping_start();
    em.text("value");
    em.plain(float_text(p.value));
    em.text("last_update_secs");
    em.plain(std::to_string(p.last_update_secs));
    em.mapping_end();
  }
  em.mapping_end();
  em.text("site_stats");
  em.mapping_start();
  for (const auto& [outer, inner] : data.site_stats) {
    em.text(outer);
    em.mapping_start();
    for (const auto& [k, s] : inner) {
      em.text(k);
      emit_site_stats(em, s);
    }
    em.mapping_end();
  }
  em.mapping_end();
  em.mapping_end();
}

}  // namespace

// All five keys are written even when their maps are empty. The error is looked at once, after the
// last event, and any output gathered before a failure is discarded with the emitter.
std::expected<std::string, std::string> write_cache_db(const Db& db) {
  Emitter em;
  em.stream_start();
  em.document_start();
  em.mapping_start();
  em.text("selected");
  emit_text_map(em, db.selected);
  em.text("ip_to_host");
  emit_text_map(em, db.ip_to_host);
  em.text("host_to_ip");
  emit_text_map(em, db.host_to_ip);
  em.text("smart_stats");
  em.mapping_start();
  for (const auto& [k, data] : db.smart_stats) {
    em.text(k);
    emit_smart_state(em, data);
  }
  em.mapping_end();
  em.text("smart_policy_priority");
  emit_text_map(em, db.smart_policy_priority);
  em.mapping_end();
  em.document_end();
  em.stream_end();
  if (!em.ok()) return std::unexpected(em.error());
  return em.take_output();
}

// ---------------------------------------------------------------- reading

namespace {

// These tables name the fields of each record. Keys outside them are accepted on reading but not
// stored, so they are gone after the next write.
constexpr cfg::RecordKey kDbKeys[] = {
    {"selected"}, {"ip_to_host"}, {"host_to_ip"}, {"smart_stats"}, {"smart_policy_priority"},
};
constexpr cfg::RecordKey kSmartKeys[] = {{"penalty"}, {"site_stats"}};
constexpr cfg::RecordKey kSiteKeys[] = {{"delay_history"}, {"success_history"}, {"last_attempt_secs"}};
constexpr cfg::RecordKey kPenaltyKeys[] = {{"value"}, {"last_update_secs"}};

// A mapping of text keys to records of one reader; a key given twice fails.
template <class F>
cfg::ReadResult<std::map<std::string, cfg::ReaderValue<F>>> read_map_of(const cfg::YamlValue& value, F&& read) {
  auto entries = cfg::read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::map<std::string, cfg::ReaderValue<F>> out;
  for (auto& [key, item] : *entries) {
    auto v = read(*item);
    // The key is added to the error on the way out, so a fault deep in nested maps gathers the
    // keys that lead to it.
    if (!v) return std::unexpected(cfg::key_error(key, std::move(v.error())));
    // emplace leaves an existing entry alone and reports false, so a second group of the same name
    // is an error rather than a silent overwrite. The mark is that of the repeated entry's value.
    if (!out.emplace(key, std::move(*v)).second) {
      return std::unexpected(cfg::ReadError{fmt::format("duplicate key `{}`", key), item->mark()});
    }
  }
  return out;
}

cfg::ReadResult<ProxyPenalty> read_penalty(const cfg::YamlValue& value) {
  auto rec = cfg::Record::read(value, "ProxyPenalty", kPenaltyKeys);
  if (!rec) return std::unexpected(std::move(rec.error()));
  ProxyPenalty out;
  auto v = rec->required("value", cfg::read_f64);
  if (!v) return std::unexpected(std::move(v.error()));
  out.value = *v;
  auto t = rec->required("last_update_secs", cfg::read_u64);
  if (!t) return std::unexpected(std::move(t.error()));
  out.last_update_secs = *t;
  return out;
}

cfg::ReadResult<SiteStats> read_site_stats(const cfg::YamlValue& value) {
  auto rec = cfg::Record::read(value, "SiteStats", kSiteKeys);
  if (!rec) return std::unexpected(std::move(rec.error()));
  SiteStats out;
  auto delays = rec->required("delay_history",
                              [](const cfg::YamlValue& v) { return cfg::read_list(v, cfg::read_f64); });
  if (!delays) return std::unexpected(std::move(delays.error()));
  out.delay_history = std::move(*delays);
  auto outcomes = rec->required("success_history",
                                [](const cfg::YamlValue& v) { return cfg::read_list(v, cfg::read_flag); });
  if (!outcomes) return std::unexpected(std::move(outcomes.error()));
  // Copied through iterators, so the list reader's container need not be the same type as the
  // field.
  out.success_history.assign(outcomes->begin(), outcomes->end());
  auto t = rec->required("last_attempt_secs", cfg::read_u64);
  if (!t) return std::unexpected(std::move(t.error()));
  out.last_attempt_secs = *t;
  return out;
}

// The inner level of site_stats. Giving it a name lets read_map_of use it as the record reader for
// the outer level, so {a: {b: record}} takes two passes through the same template.
cfg::ReadResult<std::map<std::string, SiteStats>> read_site_map(const cfg::YamlValue& value) {
  return read_map_of(value, read_site_stats);
}

cfg::ReadResult<SmartStateData> read_smart_state(const cfg::YamlValue& value) {
  auto rec = cfg::Record::read(value, "SmartStateData", kSmartKeys);
  if (!rec) return std::unexpected(std::move(rec.error()));
  SmartStateData out;
  // Both maps are required, though either may be empty: "penalty: {}" is accepted, a group without
  // the key is not.
  auto penalty = rec->required("penalty", [](const cfg::YamlValue& v) { return read_map_of(v, read_penalty); });
  if (!penalty) return std::unexpected(std::move(penalty.error()));
  out.penalty = std::move(*penalty);
  auto sites = rec->required("site_stats", [](const cfg::YamlValue& v) { return read_map_of(v, read_site_map); });
  if (!sites) return std::unexpected(std::move(sites.error()));
  out.site_stats = std::move(*sites);
  return out;
}

cfg::ReadResult<std::map<std::string, SmartStateData>> read_smart_map(const cfg::YamlValue& value) {
  return read_map_of(value, read_smart_state);
}

cfg::ReadResult<Db> read_db(const cfg::YamlValue& root) {
  auto rec = cfg::Record::read(root, "Db", kDbKeys);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Db db;
  using TextMap = std::map<std::string, std::string>;
  // Each slot points into the local db, which outlives the loop. The pairs must all have the same
  // type to form one braced list, so only fields that are text maps can join it; smart_stats is
  // read separately below.
  for (auto [key, slot] :
       {std::pair{"selected", &db.selected}, std::pair{"ip_to_host", &db.ip_to_host},
        std::pair{"host_to_ip", &db.host_to_ip}, std::pair{"smart_policy_priority", &db.smart_policy_priority}}) {
    // A root key that is absent leaves an empty map, unlike the fields inside a smart group, which
    // must be present.
    auto map = rec->value_or(key, cfg::read_text_map, TextMap{});
    if (!map) return std::unexpected(std::move(map.error()));
    *slot = std::move(*map);
  }
  auto smart = rec->value_or("smart_stats", read_smart_map, std::map<std::string, SmartStateData>{});
  if (!smart) return std::unexpected(std::move(smart.error()));
  db.smart_stats = std::move(*smart);
  return db;
}

}  // namespace

std::expected<Db, std::string> read_cache_db(std::string_view text) {
  auto root = cfg::parse_yaml(text);
  if (!root) return std::unexpected(cfg::format_read_error(root.error()));
  auto db = read_db(*root);
  if (!db) return std::unexpected(cfg::format_read_error(db.error()));
  // The move matters: *db is an lvalue, and returning it directly would copy every map.
  return std::move(*db);
}

}  // namespace vexo::engine::profile
