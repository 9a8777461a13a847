#include "engine/proxy/transport/ws/ws_opts.hpp"

#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::transport::ws {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr auto kWsFields = fields(optional("path", &WsOpt::path, read_text),
                                  optional("headers", &WsOpt::headers, read_text_map),
                                  optional("max-early-data", &WsOpt::max_early_data, read_i32),
                                  optional("early-data-header-name", &WsOpt::early_data_header_name, read_text));

}  // namespace

ReadResult<WsOpt> read_ws_opt(const YamlValue& value) {
  return read_record(value, "ws-opts", kWsFields, RecordOptions{.sequence_form = true});
}

WebSocketOptions build_ws_options(const WsOpt& record, std::string server, std::uint16_t port) {
  WebSocketOptions options;
  options.host = std::move(server);
  options.path = record.path.value_or("");
  options.early_data_header = record.early_data_header_name.value_or("");
  if (record.headers) options.headers = *record.headers;
  const std::int32_t early = record.max_early_data.value_or(0);
  options.max_early_data = early > 0 ? static_cast<std::uint32_t>(early) : 0;
  options.port = port;
  return options;
}

}  // namespace vexo::engine::proxy::transport::ws
