/*
 * Builds the header list that an HTTP/3 message sends, refusing bad input rather than repairing
 * it, except that upper-case letters in the caller's names are lowered. Both builders put their
 * pseudo-headers first, then append_fields moves the caller's fields in behind them. The first bad
 * field ends the build with an InvalidInput error, and the partial list is dropped.
 */
#include "engine/quic/h3/h3_fields.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vexo::engine::quic::h3 {

namespace {

using session::IoError;
using session::IoErrorKind;
using session::IoResult;

// Upper case is refused here, so append_fields has to lower a name before it asks: 'Q' passes only
// once it is 'q'.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted. The parameter is unsigned because a negative
// char would fail the 0x20 test.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

IoError refused(std::string_view name, std::string_view why) {
  return IoError(IoErrorKind::InvalidInput,
                 "HTTP/3 header \"" + std::string(name) + "\" cannot be sent: " + std::string(why));
}

IoResult<void> check_value(std::string_view name, std::string_view value) {
  for (const char c : value) {
    if (!is_value_char(static_cast<unsigned char>(c)))
      return std::unexpected(refused(name, "its value holds a control byte"));
  }
  return {};
}

// Appends the caller's fields after the pseudo-headers in `out`.
IoResult<H3Headers> append_fields(H3Headers out, H3Headers headers) {
  for (auto& field : headers) {
    std::string name = std::move(field.name);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The name is shown in the message only once it is known to be text.
    if (name.empty()) return std::unexpected(refused("", "the name is empty"));
    for (const char c : name) {
      if (!is_token_char(static_cast<unsigned char>(c))) {
        return std::unexpected(IoError(IoErrorKind::InvalidInput, "HTTP/3 header name cannot be sent: it is no token"));
      }
    }
    // Has to come before the push_back below, which moves both strings away. An empty value
    // passes, unlike an empty pseudo-header.
    if (auto ok = check_value(name, field.value); !ok) return std::unexpected(ok.error());
    out.push_back(H3Header{std::move(name), std::move(field.value)});
  }
  return out;
}

}  // namespace

IoResult<H3Headers> request_fields(std::string_view method, std::string_view scheme, std::string_view authority,
                                   std::string_view path, H3Headers headers) {
  H3Headers out;
  out.reserve(4 + headers.size());
  const std::pair<std::string_view, std::string_view> pseudo[] = {
      {":method", method}, {":scheme", scheme}, {":authority", authority}, {":path", path}};
  for (const auto& [name, value] : pseudo) {
    if (value.empty()) return std::unexpected(refused(name, "it is empty"));
    if (auto ok = check_value(name, value); !ok) return std::unexpected(ok.error());
    out.push_back(H3Header{std::string(name), std::string(value)});
  }
  return append_fields(std::move(out), std::move(headers));
}

IoResult<H3Headers> response_fields(int status, H3Headers headers) {
  // The range makes to_string give exactly three digits: 99 and 1000 are refused, 100 and 999
  // pass.
  if (status < 100 || status > 999) return std::unexpected(refused(":status", "it is not three digits"));
  H3Headers out;
  out.reserve(1 + headers.size());
  out.push_back(H3Header{":status", std::to_string(status)});
  return append_fields(std::move(out), std::move(headers));
}

}  // namespace vexo::engine::quic::h3
