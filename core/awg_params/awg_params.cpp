#include "core/awg_params/awg_params.hpp"

namespace vexo::core::awg_params {

using records::WgError;

bool AwgParams::empty() const { return *this == AwgParams{}; }

std::expected<std::optional<AwgParams>, WgError> parse_awg_params(std::string_view) { return std::nullopt; }

std::expected<std::optional<AwgParams>, WgError> awg_params_from_query(QueryPairs&) { return std::nullopt; }

std::expected<void, WgError> set_awg_param(AwgParams&, std::string_view, std::string_view, std::uint64_t) {
  return {};
}

}  // namespace vexo::core::awg_params
