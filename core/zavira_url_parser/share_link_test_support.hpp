#pragma once
// Test support for the share-link readers: the round trip every accepted
// link must survive (configuration text -> proxy mapping read back ->
// the engine's loader), and a compact one-line form of a proxy mapping for
// tables of expected results.

#include <gtest/gtest.h>

#include <expected>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding/uuid.hpp"
#include "core/log/log.hpp"
#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/schema/yaml_value.hpp"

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

// The refusal text of a failed parse, or a marker when it did not fail.
inline std::string refusal_of(const std::expected<std::string, records::WgError>& parsed) {
  if (parsed) return "<accepted>";
  EXPECT_EQ(parsed.error().kind(), records::WgErrorKind::ProtocolUrlParse) << parsed.error().debug();
  return parsed.error().text();
}

// The proxy of an accepted link's configuration in compact form, after
// checking that the engine's loader takes the configuration; "" (and a
// test failure) otherwise.
inline std::string round_trip(const std::expected<std::string, records::WgError>& parsed) {
  if (!parsed) {
    ADD_FAILURE() << "refused: " << parsed.error().debug();
    return "";
  }
  auto proxy = proxy_mapping_of_config(*parsed);
  if (!proxy) {
    ADD_FAILURE() << "not read back: " << proxy.error().debug() << "\n" << *parsed;
    return "";
  }
  auto loaded = engine::config::load_config(engine::config::ConfigText{*parsed});
  EXPECT_TRUE(loaded) << "the engine refused it: " << loaded.error().display() << "\n" << *parsed;
  return compact(*proxy);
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

// The messages captured under `target`.
inline std::vector<std::string> messages_of(const log::CaptureSink& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& event : logs.events()) {
    if (event.target == target) out.push_back(event.message);
  }
  return out;
}

}  // namespace vexo::core::zavira_url_parser::test
