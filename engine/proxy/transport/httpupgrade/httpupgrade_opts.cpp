#include "engine/proxy/transport/httpupgrade/httpupgrade_opts.hpp"

#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::transport::httpupgrade {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr auto kHttpUpgradeFields = fields(optional("path", &HttpUpgradeOpt::path, read_text),
                                           optional("host", &HttpUpgradeOpt::host, read_text),
                                           optional("headers", &HttpUpgradeOpt::headers, read_text_map));

}  // namespace

ReadResult<HttpUpgradeOpt> read_http_upgrade_opt(const YamlValue& value) {
  return read_record(value, "httpupgrade-opts", kHttpUpgradeFields, RecordOptions{.sequence_form = true});
}

HttpUpgradeOptions build_http_upgrade_options(const HttpUpgradeOpt& record, std::string server, std::uint16_t port) {
  HttpUpgradeOptions options;
  options.path = record.path.value_or("/");
  options.host = record.host ? *record.host : server;
  options.server = std::move(server);
  if (record.headers) options.headers = *record.headers;
  options.port = port;
  return options;
}

}  // namespace vexo::engine::proxy::transport::httpupgrade
