#include "core/zavira_url_parser/common/link_url.hpp"

namespace vexo::core::zavira_url_parser {

std::expected<LinkUrl, std::string> parse_link_url(std::string_view) { return std::unexpected(std::string("not yet")); }
std::string percent_decode_bytes(std::string_view text) { return std::string(text); }
std::string percent_decode(std::string_view text) { return std::string(text); }
std::expected<std::string, std::string> percent_decode_utf8(std::string_view text) { return std::string(text); }

}  // namespace vexo::core::zavira_url_parser
