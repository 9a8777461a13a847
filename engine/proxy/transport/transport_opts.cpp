#include "engine/proxy/transport/transport_opts.hpp"

#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::transport {

using namespace schema;  // NOLINT: the records are read with the schema's readers

namespace {

// In the list form every position of these records must be present.
constexpr RecordOptions kListForm{.sequence_form = true};

constexpr auto kRealityFields = fields(required("public-key", &RealityOpt::public_key, read_text),
                                       required("short-id", &RealityOpt::short_id, read_text),
                                       optional("pq-verify-key", &RealityOpt::pq_verify_key, read_text),
                                       optional("spider-x", &RealityOpt::spider_x, read_text));
constexpr auto kEchFields = fields(defaulted("enable", &EchOpts::enable, read_flag).list_defaulted(),
                                   optional("config", &EchOpts::config, read_text).list_defaulted());

}  // namespace

ReadResult<RealityOpt> read_reality_opt(const YamlValue& value) {
  return read_record(value, "reality-opts", kRealityFields, kListForm);
}

ReadResult<EchOpts> read_ech_opts(const YamlValue& value) {
  return read_record(value, "ech-opts", kEchFields, kListForm);
}

}  // namespace vexo::engine::proxy::transport
