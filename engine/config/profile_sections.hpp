#pragma once
// The small switch sections of the document: "profile" (what the engine
// keeps in its cache file across runs), "experimental" (tuning values) and
// "sniffer" (sniffing of destination names).

#include <cstdint>
#include <optional>

#include "engine/config/reading.hpp"

namespace vexo::engine::config {

struct Profile {
  // Keep the selected member of each selector group.
  bool store_selected = true;
  // Keep the fake-IP address mappings.
  bool store_fake_ip = false;
  // Keep the statistics of the smart groups.
  bool store_smart_stats = true;
  bool operator==(const Profile&) const = default;
};

struct Experimental {
  std::optional<std::uint64_t> tcp_buffer_size;
  bool operator==(const Experimental&) const = default;
};

struct Sniffer {
  bool enable = true;
  bool operator==(const Sniffer&) const = default;
};

// A mapping, or null for every default (an absent "profile" is the same).
ReadResult<Profile> read_profile(const YamlValue& value);
// Only a mapping: an absent or null "experimental" or "sniffer" leaves the
// section not set, which the caller decides before calling these.
ReadResult<Experimental> read_experimental(const YamlValue& value);
ReadResult<Sniffer> read_sniffer(const YamlValue& value);

}  // namespace vexo::engine::config
