#include "engine/config/transport_opts.hpp"

#include <array>

#include "engine/config/outbound_common.hpp"

namespace vexo::engine::config {

namespace {

// In the list form every position of these records must be present.
constexpr std::array<RecordKey, 4> kWsKeys{{{"path"}, {"headers"}, {"max-early-data"}, {"early-data-header-name"}}};
constexpr std::array<RecordKey, 3> kHttpUpgradeKeys{{{"path"}, {"host"}, {"headers"}}};
constexpr std::array<RecordKey, 2> kH2Keys{{{"host"}, {"path"}}};
constexpr std::array<RecordKey, 1> kGrpcKeys{{{"grpc-service-name"}}};
constexpr std::array<RecordKey, 4> kRealityKeys{{{"public-key"}, {"short-id"}, {"pq-verify-key"}, {"spider-x"}}};
constexpr std::array<RecordKey, 5> kXhttpKeys{{{"mode"}, {"path"}, {"host"}, {"x-padding-bytes"}, {"extra"}}};
constexpr std::array<RecordKey, 2> kEchKeys{{{"enable", {}, true}, {"config", {}, true}}};

constexpr RecordOptions kListForm{.sequence_form = true};

}  // namespace

ReadResult<WsOpt> read_ws_opt(const YamlValue& value) {
  auto rec = Record::read(value, "ws-opts", kWsKeys, kListForm);
  if (!rec) return std::unexpected(std::move(rec.error()));
  WsOpt out;
  FieldTaker take(*rec);
  take.optional("path", read_text, out.path)
      .optional("headers", read_text_map, out.headers)
      .optional("max-early-data", read_i32, out.max_early_data)
      .optional("early-data-header-name", read_text, out.early_data_header_name);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<HttpUpgradeOpt> read_http_upgrade_opt(const YamlValue& value) {
  auto rec = Record::read(value, "httpupgrade-opts", kHttpUpgradeKeys, kListForm);
  if (!rec) return std::unexpected(std::move(rec.error()));
  HttpUpgradeOpt out;
  FieldTaker take(*rec);
  take.optional("path", read_text, out.path)
      .optional("host", read_text, out.host)
      .optional("headers", read_text_map, out.headers);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<H2Opt> read_h2_opt(const YamlValue& value) {
  auto rec = Record::read(value, "h2-opts", kH2Keys, kListForm);
  if (!rec) return std::unexpected(std::move(rec.error()));
  H2Opt out;
  FieldTaker take(*rec);
  take.optional("host", read_text_list, out.host).optional("path", read_text, out.path);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<GrpcOpt> read_grpc_opt(const YamlValue& value) {
  auto rec = Record::read(value, "grpc-opts", kGrpcKeys, kListForm);
  if (!rec) return std::unexpected(std::move(rec.error()));
  GrpcOpt out;
  FieldTaker take(*rec);
  take.optional("grpc-service-name", read_text, out.grpc_service_name);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<RealityOpt> read_reality_opt(const YamlValue& value) {
  auto rec = Record::read(value, "reality-opts", kRealityKeys, kListForm);
  if (!rec) return std::unexpected(std::move(rec.error()));
  RealityOpt out;
  FieldTaker take(*rec);
  take.required("public-key", read_text, out.public_key)
      .required("short-id", read_text, out.short_id)
      .optional("pq-verify-key", read_text, out.pq_verify_key)
      .optional("spider-x", read_text, out.spider_x);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<XhttpOpt> read_xhttp_opt(const YamlValue& value) {
  auto rec = Record::read(value, "xhttp-opts", kXhttpKeys, kListForm);
  if (!rec) return std::unexpected(std::move(rec.error()));
  XhttpOpt out;
  FieldTaker take(*rec);
  take.optional("mode", read_text, out.mode)
      .optional("path", read_text, out.path)
      .optional("host", read_text, out.host)
      .optional("x-padding-bytes", read_text, out.x_padding_bytes)
      .optional("extra", read_text, out.extra);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<EchOpts> read_ech_opts(const YamlValue& value) {
  auto rec = Record::read(value, "ech-opts", kEchKeys, kListForm);
  if (!rec) return std::unexpected(std::move(rec.error()));
  EchOpts out;
  FieldTaker take(*rec);
  take.value_or("enable", read_flag, false, out.enable).optional("config", read_text, out.config);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

}  // namespace vexo::engine::config
