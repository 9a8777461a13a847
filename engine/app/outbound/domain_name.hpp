#pragma once
// The engine's one normalisation of host names, used by the resolver, the
// groups and the corporate routing so that they all agree on a name.

#include <optional>
#include <string>
#include <string_view>

namespace vexo::engine::outbound {

// Unicode lower case, one trailing "." and then one leading "." removed.
// Nothing for an empty result, for any white space or control character
// (below U+0020, U+007F to U+009F), or for an empty label ("a..b", "..a").
std::optional<std::string> clean_domain_name(std::string_view host);

}  // namespace vexo::engine::outbound
