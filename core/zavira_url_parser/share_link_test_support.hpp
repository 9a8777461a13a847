#pragma once
// What the share-link reader tests share: the single-proxy configuration
// frame, the round trip every accepted link must survive (configuration
// text -> proxy mapping read back -> the engine's loader), two comparable
// forms of a proxy mapping (a compact one-liner and YAML text), refusal
// checks and the log lines a reader left.

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/uuid.hpp"
#include "base/log/log.hpp"
#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/schema/yaml_value.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::zavira_url_parser::test {

// The engine's loader knows the proxy types once the protocols are
// registered (idempotent).
inline const bool kProtocolsRegistered = (engine::lib::register_protocols(), true);

// The whole single-proxy configuration text around the block of the one
// proxy (its lines as they stand under "proxies:").
inline std::string golden_config(std::string_view proxy_block) {
  return std::string(R"(tun:
  enable: true
  stack: system
  device-id: VexoWGRouting
  mtu: 1380
  route-all: true
  dns-hijack:
  - any:53
proxies:
)") + std::string(proxy_block) +
         "rules:\n- MATCH,PROXY\n";
}

// A user id made for one test run, so that no fixture id is shared.
inline std::string fresh_uuid() {
  std::random_device random;
  encoding::Uuid id;
  for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(random());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id.to_string();
}

// `text` with every "$ID" replaced by `id`.
inline std::string with_id(std::string text, std::string_view id) {
  for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + id.size())) {
    text.replace(at, 3, id);
  }
  return text;
}

// {key:value,...} with texts in double quotes and numbers, flags and null
// bare, so that 443 and "443" differ; [a,b] for sequences.
inline void append_compact(std::string& out, const engine::schema::YamlValue& value) {
  using engine::schema::YamlKind;
  switch (value.kind()) {
    case YamlKind::Null:
      out += "null";
      return;
    case YamlKind::Scalar:
      if (value.is_text()) {
        out += '"' + value.scalar_text() + '"';
      } else {
        out += value.scalar_text();
      }
      return;
    case YamlKind::Sequence: {
      out += '[';
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      return;
    }
    case YamlKind::Mapping: {
      out += '{';
      bool first = true;
      for (const auto& entry : value.entries()) {
        if (!first) out += ',';
        first = false;
        out += entry.key.scalar_text() + ':';
        append_compact(out, entry.value);
      }
      out += '}';
      return;
    }
  }
}

inline std::string compact(const engine::schema::YamlValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// A mapping as YAML text, so that keys, their order and the scalar forms
// compare at once.
inline std::string yaml_of(const engine::schema::YamlValue& value) {
  auto text = engine::schema::write_yaml(value);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text ? *text : std::string();
}

// The same for a mapping written as YAML (a flow mapping in a test table).
inline std::string yaml_of(std::string_view text) {
  auto value = engine::schema::parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? yaml_of(*value) : std::string();
}

// The proxy read back out of a single-proxy configuration, after checking
// that the engine's loader takes the whole text; nothing (and a test
// failure) when it cannot be read back.
inline std::optional<engine::schema::YamlValue> loaded_proxy(const std::string& config) {
  auto proxy = proxy_mapping_of_config(config);
  if (!proxy) ADD_FAILURE() << "not read back: " << proxy.error().debug() << "\n" << config;
  auto loaded = engine::config::load_config(engine::config::ConfigText{config});
  EXPECT_TRUE(loaded) << "the engine refused it: " << loaded.error().display() << "\n" << config;
  if (!proxy) return std::nullopt;
  return std::move(*proxy);
}

// The proxy of an accepted link's configuration in compact form; "" (and a
// test failure) when the link was refused or the text does not survive.
inline std::string round_trip(const std::expected<std::string, records::WgError>& parsed) {
  if (!parsed) {
    ADD_FAILURE() << "refused: " << parsed.error().debug();
    return "";
  }
  auto proxy = loaded_proxy(*parsed);
  return proxy ? compact(*proxy) : std::string();
}

// The same round trip of a configuration text, the proxy as YAML text.
inline std::string round_trip_yaml(const std::string& config) {
  auto proxy = loaded_proxy(config);
  return proxy ? yaml_of(*proxy) : std::string();
}

// The refusal text of a failed parse, or a marker when it did not fail;
// every refusal of a link is a ProtocolUrlParse.
inline std::string refusal_of(const std::expected<std::string, records::WgError>& parsed) {
  if (parsed) return "<accepted>";
  EXPECT_EQ(parsed.error().kind(), records::WgErrorKind::ProtocolUrlParse) << parsed.error().debug();
  return parsed.error().text();
}

// A refusal with exactly `text`.
inline void expect_refused(const std::expected<std::string, records::WgError>& result, std::string_view text,
                           std::string_view link) {
  EXPECT_EQ(refusal_of(result), text) << link;
}

// A refusal of `prefix` and a reason from elsewhere (the URL reader, a
// decoder), which carries no `secret`.
inline void expect_refused_with_prefix(const std::expected<std::string, records::WgError>& result,
                                       std::string_view prefix, std::string_view link, std::string_view secret) {
  ASSERT_FALSE(result.has_value()) << link;
  const std::string text = refusal_of(result);
  EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << link << " -> " << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// Whether any captured event carries `secret` in its message or fields.
inline bool logs_mention(const log::CaptureSink& logs, std::string_view secret) {
  for (const auto& event : logs.events()) {
    if (event.message.find(secret) != std::string::npos) return true;
    for (const auto& field : event.fields) {
      if (field.value.find(secret) != std::string::npos) return true;
    }
  }
  return false;
}

// One accepted link of a table and the proxy it must come back as, after
// the table's common head ("$ID" stands for the test's user id on both).
struct AcceptedLink {
  const char* what;
  const char* link;
  const char* proxy;
};

// Every link of `cases`, with a fresh user id, read by `parse` and round
// tripped comes back as `head` and its proxy; no log line carries the id.
// `link_of` turns a case's text into the link (a JSON payload into a link).
template <class Parse, class LinkOf = std::identity>
void expect_round_trips(Parse parse, std::string_view head, std::span<const AcceptedLink> cases, LinkOf link_of = {}) {
  const std::string id = fresh_uuid();
  log::CaptureSink logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(round_trip(parse(link_of(with_id(c.link, id)))), with_id(std::string(head) + c.proxy, id));
  }
  EXPECT_FALSE(logs_mention(logs, id));
}

// The messages captured under `target`.
inline std::vector<std::string> messages_of(const log::CaptureSink& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& event : logs.events()) {
    if (event.target == target) out.push_back(event.message);
  }
  return out;
}

// The messages captured under `target`, all at warning level; no captured
// event of any target carries one of `secrets`.
inline std::vector<std::string> warnings_of(const log::CaptureSink& logs, std::string_view target,
                                            std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) EXPECT_FALSE(logs_mention(logs, secret)) << secret;
  for (const auto& event : logs.events()) {
    if (event.target == target) {
      EXPECT_EQ(event.level, log::Level::Warn) << event.message;
    }
  }
  return messages_of(logs, target);
}

// No warning when `expected` is empty, else exactly that one.
inline void expect_warning(const std::vector<std::string>& warnings, std::string_view expected) {
  if (expected.empty()) {
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  } else {
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(expected)});
  }
}

}  // namespace vexo::core::zavira_url_parser::test
