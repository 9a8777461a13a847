#include "engine/config/profile_sections.hpp"

namespace vexo::engine::config {

namespace {

constexpr auto kProfileFields = fields(defaulted("store-selected", &Profile::store_selected, read_flag),
                                       defaulted("store-fake-ip", &Profile::store_fake_ip, read_flag),
                                       defaulted("store-smart-stats", &Profile::store_smart_stats, read_flag));
constexpr auto kExperimentalFields = fields(optional("tcp-buffer-size", &Experimental::tcp_buffer_size, read_u64));
constexpr auto kSnifferFields = fields(defaulted("enable", &Sniffer::enable, read_flag));

constexpr RecordOptions kMappingOnly{.null_is_empty = false};

}  // namespace

ReadResult<Profile> read_profile(const YamlValue& value) { return read_record(value, "Profile", kProfileFields); }

ReadResult<Experimental> read_experimental(const YamlValue& value) {
  return read_record(value, "Experimental", kExperimentalFields, kMappingOnly);
}

ReadResult<Sniffer> read_sniffer(const YamlValue& value) {
  return read_record(value, "Sniffer", kSnifferFields, kMappingOnly);
}

}  // namespace vexo::engine::config
