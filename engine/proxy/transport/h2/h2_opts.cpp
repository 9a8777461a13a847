#include "engine/proxy/transport/h2/h2_opts.hpp"

#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::transport::h2 {

using namespace schema;  // NOLINT: the record is read with the schema's readers

namespace {

constexpr RecordOptions kListForm{.sequence_form = true};
constexpr auto kH2Fields = fields(optional("host", &H2Opt::host, read_text_list),
                                  optional("path", &H2Opt::path, read_text));

}  // namespace

ReadResult<H2Opt> read_h2_opt(const YamlValue& value) { return read_record(value, "h2-opts", kH2Fields, kListForm); }

}  // namespace vexo::engine::proxy::transport::h2
