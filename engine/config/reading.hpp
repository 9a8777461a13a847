#pragma once
// The configuration document is read with the schema layer's value readers
// and field tables; the document's code names them without a namespace.

#include "engine/schema/entry_error.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/schema/field_table.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::config {
using namespace vexo::engine::schema;  // NOLINT(google-build-using-namespace)
}  // namespace vexo::engine::config
