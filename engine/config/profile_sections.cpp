#include "engine/config/profile_sections.hpp"

#include <array>

#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::config {

namespace {

constexpr std::array<RecordKey, 3> kProfileKeys{{{"store-selected"}, {"store-fake-ip"}, {"store-smart-stats"}}};
constexpr std::array<RecordKey, 1> kExperimentalKeys{{{"tcp-buffer-size"}}};
constexpr std::array<RecordKey, 1> kSnifferKeys{{{"enable"}}};

constexpr RecordOptions kMappingOnly{.null_is_empty = false};

}  // namespace

ReadResult<Profile> read_profile(const YamlValue& value) {
  auto rec = Record::read(value, "Profile", kProfileKeys);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Profile out;
  FieldTaker take(*rec);
  take.value_or("store-selected", read_flag, true, out.store_selected)
      .value_or("store-fake-ip", read_flag, false, out.store_fake_ip)
      .value_or("store-smart-stats", read_flag, true, out.store_smart_stats);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<Experimental> read_experimental(const YamlValue& value) {
  auto rec = Record::read(value, "Experimental", kExperimentalKeys, kMappingOnly);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Experimental out;
  FieldTaker take(*rec);
  take.optional("tcp-buffer-size", read_u64, out.tcp_buffer_size);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<Sniffer> read_sniffer(const YamlValue& value) {
  auto rec = Record::read(value, "Sniffer", kSnifferKeys, kMappingOnly);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Sniffer out;
  FieldTaker take(*rec);
  take.value_or("enable", read_flag, true, out.enable);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

}  // namespace vexo::engine::config
