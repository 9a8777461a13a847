#pragma once
// The response parser of the HTTP/1.1 clients over Beast that keeps the
// head's fields itself: Beast's own field container throws on a name or
// value past 64 KiB, which a longer head limit lets a server send. The body
// goes into the area the reader gives, as Beast's buffer_body does.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vexo::engine::http {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  unsigned status() const { return status_; }
  std::string& reason() { return reason_; }
  std::vector<std::pair<std::string, std::string>>& fields() { return fields_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

  void set_area(std::span<std::uint8_t> area) { area_ = area; }
  std::size_t area_left() const { return area_.size(); }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // a response parser sees no request
  }
  void on_response_impl(int code, boost::beast::string_view reason, int, boost::system::error_code&) override {
    status_ = static_cast<unsigned>(code);
    reason_.assign(reason.data(), reason.size());
    fields_.clear();  // an interim answer's fields are not the answer's
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override {
    fields_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    return put(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override {
    return put(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t put(boost::beast::string_view body, boost::system::error_code& ec) {
    const std::size_t n = std::min(body.size(), area_.size());
    if (n > 0) std::memcpy(area_.data(), body.data(), n);
    area_ = area_.subspan(n);
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  unsigned status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::span<std::uint8_t> area_;
};

}  // namespace vexo::engine::http
