#include "engine/app/dns/doh3/doh_request.hpp"

#include <gtest/gtest.h>

#include "core/encoding/base64.hpp"

namespace vexo::engine::dns {
namespace {

DohRequestHead post() {
  return {"POST", "/dns-query", "https", "dns.example", "application/dns-message", "application/dns-message"};
}

DohRequestHead get(std::string query) {
  return {"GET", "/dns-query?" + query, "https", "dns.example", "", "application/dns-message"};
}

TEST(DohRequest, StatusOfEachRefusal) {
  const Bytes body{0, 1, 2};
  const std::string encoded = encoding::base64_encode(body, encoding::Base64Alphabet::UrlSafe, false);
  struct Case {
    const char* what;
    DohRequestHead head;
    std::optional<std::string> hostname;
    std::size_t body_size;
    int status;  // 0: accepted
  };
  const auto with = [](DohRequestHead h, std::string DohRequestHead::*field, std::string value) {
    h.*field = std::move(value);
    return h;
  };
  using H = DohRequestHead;
  const std::vector<Case> cases = {
      {"post", post(), "dns.example", 3, 0},
      {"host in capitals, port and final dot", with(post(), &H::authority, "DNS.Example.:8443"), "dns.example", 3, 0},
      {"any host without a hostname", with(post(), &H::authority, "[::1]:443"), std::nullopt, 3, 0},
      {"type with parameters", with(post(), &H::content_type, "Application/DNS-Message; x=1"), "dns.example", 3, 0},
      {"application/* among others", with(post(), &H::accept, "text/html, application/*"), "dns.example", 3, 0},
      {"get", get("ct&dns=" + encoded), "dns.example", 0, 0},
      {"other method", with(post(), &H::method, "PUT"), "dns.example", 3, 405},
      {"other path", with(post(), &H::path, "/dns-query/x"), "dns.example", 3, 404},
      {"plain http", with(post(), &H::scheme, "http"), "dns.example", 3, 400},
      {"other host", with(post(), &H::authority, "evil.example"), "dns.example", 3, 421},
      {"user information", with(post(), &H::authority, "dns.example@evil.example"), "dns.example", 3, 421},
      {"broken port", with(post(), &H::authority, "dns.example:x"), "dns.example", 3, 421},
      {"no authority", with(post(), &H::authority, ""), "dns.example", 3, 421},
      {"no accept", with(post(), &H::accept, ""), "dns.example", 3, 406},
      {"accept refuses with q=0", with(post(), &H::accept, "application/dns-message;q=0"), "dns.example", 3, 406},
      {"any type is not enough", with(post(), &H::accept, "*/*"), "dns.example", 3, 406},
      {"text body", with(post(), &H::content_type, "text/plain"), "dns.example", 3, 415},
      {"empty body", post(), "dns.example", 0, 400},
      {"too long body", post(), "dns.example", kMaxDohMessage + 1, 413},
      {"get without dns", get("x=1"), "dns.example", 0, 400},
      {"get without query", with(get(""), &H::path, "/dns-query"), "dns.example", 0, 400},
      {"get with the standard alphabet", get("dns=+/+/"), "dns.example", 0, 400},
      {"get too long", get("dns=" + std::string(90000, 'A')), "dns.example", 0, 413},
  };
  for (const auto& c : cases) {
    const Bytes data(c.body_size, 7);
    const auto message = doh_request_message(c.head, c.body_size == 3 ? body : data, c.hostname);
    if (c.status == 0) {
      ASSERT_TRUE(message) << c.what << ": " << message.error();
      EXPECT_EQ(*message, body) << c.what;
    } else {
      ASSERT_FALSE(message) << c.what;
      EXPECT_EQ(message.error(), c.status) << c.what;
    }
  }
}

}  // namespace
}  // namespace vexo::engine::dns
