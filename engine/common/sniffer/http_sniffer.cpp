/*
 * Looks for the host in an HTTP/1 request head, working on the bytes gathered so far. The method
 * is matched first, then the blank line that ends the head is located, and only then are header
 * lines walked and the first Host value parsed. Nothing is kept between calls, so each call starts
 * again from the first byte.
 */
#include "engine/common/sniffer/http_sniffer.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::engine::sniffer {

namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "GET ", "HEAD ", "POST ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE ",
};
constexpr std::string_view kHeadEnd = "\r\n\r\n";

SniffResult host_from_value(std::string_view raw) {
  if (!encoding::is_valid_utf8(raw)) return SniffResult::not_this_protocol();
  std::string_view value = encoding::trim_white_space(raw);
  if (value.starts_with('[')) return SniffResult::not_this_protocol();
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return SniffResult::found(std::string(value));
  std::string_view port = value.substr(colon + 1);
  // An empty port passes, because all_of is true for no characters; in "a:1:2" the port text is
  // "1:2" and its colon refuses the value.
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return SniffResult::not_this_protocol();
  }
  return SniffResult::found(std::string(value.substr(0, colon)));
}

}  // namespace

SniffResult sniff_http_host(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool method = std::ranges::any_of(kMethods, [&](std::string_view m) { return text.starts_with(m); });
  if (!method) {
    // Input shorter than a token, such as "PO" or nothing at all, can still become a method.
    bool prefix = std::ranges::any_of(kMethods, [&](std::string_view m) { return m.starts_with(text); });
    return prefix ? SniffResult::need_more_data() : SniffResult::not_this_protocol();
  }

  // An end found past the limit is refused anyway, so the scan stops there.
  std::string_view window = text.substr(0, kMaxHttpHead + kHeadEnd.size());
  // The window lets the end marker start at offset 16384 at the latest.
  std::size_t end = window.find(kHeadEnd);
  if (end == std::string_view::npos) {
    return text.size() <= kMaxHttpHead ? SniffResult::need_more_data() : SniffResult::not_this_protocol();
  }

  std::string_view head = text.substr(0, end);
  bool request_line = true;
  while (!head.empty()) {
    std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (request_line) {
      request_line = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name is compared untrimmed, so "Host " does not match and the walk goes on.
    if (!encoding::ascii_iequals(line.substr(0, colon), "host")) continue;
    return host_from_value(line.substr(colon + 1));
  }
  return SniffResult::not_this_protocol();
}

}  // namespace vexo::engine::sniffer
