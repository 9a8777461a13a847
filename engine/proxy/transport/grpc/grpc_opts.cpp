#include "engine/proxy/transport/grpc/grpc_opts.hpp"

#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::transport::grpc {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr RecordOptions kListForm{.sequence_form = true};
constexpr auto kGrpcFields = fields(optional("grpc-service-name", &GrpcOpt::grpc_service_name, read_text));

}  // namespace

ReadResult<GrpcOpt> read_grpc_opt(const YamlValue& value) {
  return read_record(value, "grpc-opts", kGrpcFields, kListForm);
}

}  // namespace vexo::engine::proxy::transport::grpc
