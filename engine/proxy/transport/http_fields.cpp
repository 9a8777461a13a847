#include "engine/proxy/transport/http_fields.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cstring>

#include "base/encoding/debug_text.hpp"

namespace vexo::engine::proxy::transport {

using session::IoError;
using session::IoErrorKind;

namespace {

bool is_tchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool is_http_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_tchar); }

bool is_http_field_value(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

bool is_http_request_path(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
}

std::string uri_host(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(host, ec);
  if (!ec) return std::string("[").append(host).append("]");
  return std::string(host);
}

std::string request_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return std::string("/").append(path);
}

session::IoResult<void> check_request_header(std::string_view layer, std::string_view name, std::string_view value) {
  if (!is_http_token(name)) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                   std::string(layer) + ": invalid header name " + encoding::debug_quoted(name)));
  }
  if (!is_http_field_value(value)) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                   std::string(layer) + ": invalid value of header " + encoding::debug_quoted(name)));
  }
  return {};
}

}  // namespace vexo::engine::proxy::transport
