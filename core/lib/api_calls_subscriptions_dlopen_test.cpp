// The subscription fetches called through the real dispatchers of the
// loaded library: the direct fetch of a list from nginx on loopback over
// HTTP and over HTTPS (a certificate of the test CA the process trusts),
// and the fetch past the tunnel, which without a running tunnel has no
// outbound interface to leave through.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/http/http_test_support.hpp"
#include "core/lib/api_calls_test_support.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace subscription_calls_test {

using namespace vexo::test_support;

// The test CA is trusted before main: the library reads the system store
// once per process, and a call of another suite may be the first.
[[maybe_unused]] const bool kTestCaTrusted = vexo::core::http::test::system_test_ca().has_value();

// The text at `pos` of a reply that goes on after it.
std::string text_inside(const Bytes& b, std::size_t pos) {
  if (b.size() < pos + 4) return "<short>";
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{b[pos + i]} << (8 * i);
  if (b.size() < pos + 4 + n) return "<short>";
  return std::string(b.begin() + static_cast<long>(pos) + 4, b.begin() + static_cast<long>(pos + 4 + n));
}

class SubscriptionCallsTest : public ApiCallsTest {
 protected:
  void SetUp() override {
    const auto& ca = vexo::core::http::test::system_test_ca();
    if (!ca) GTEST_SKIP() << ca.error();
    ApiCallsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(dir_.path() / "nginx");
    nginx_.emplace(dir_.path() / "nginx", *ca);
    if (auto started = nginx_->start(); !started) GTEST_SKIP() << started.error();
    nginx_->serve("sub.txt", "trojan://secret-pass@192.0.2.1:443?sni=example.test#first\n");
  }

  // A success reply of the fetch: tag 0, body kind uriList (0), one entry
  // whose link is the served one.
  void expect_one_entry(const Bytes& reply) {
    ASSERT_GE(reply.size(), 9u);
    EXPECT_EQ(reply[0], 0) << text_at(reply, 1);
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 9), Args{}.i32(0).i32(1).b);
    EXPECT_EQ(text_inside(reply, 9), "trojan://secret-pass@192.0.2.1:443?sni=example.test#first");
  }

  vexo::engine::test_support::ScratchDir dir_{"dlopen-subscriptions"};
  std::optional<vexo::engine::test_support::Nginx> nginx_;
};

TEST_F(SubscriptionCallsTest, FetchesThroughTheDispatchers) {
  expect_one_entry(answered("fetch_subscription", Args{}.text(nginx_->http("sub.txt")).none().none()));
  expect_one_entry(answered("fetch_subscription", Args{}
                                                      .text(nginx_->https("sub.txt"))
                                                      .some_text("v2rayNG/1.9.5")
                                                      .u8(1)
                                                      .text("Dev1ce-ID-0123456789")
                                                      .text("Windows")));

  // No tunnel runs: the fetch past it has no interface to leave through.
  const Bytes past = answered("fetch_subscription_past_zavira", Args{}.text(nginx_->http("sub.txt")).none().none());
  ASSERT_FALSE(past.empty());
  EXPECT_EQ(past[0], 1) << "not an error reply";
  const std::string detail = text_at(past, 5);
  EXPECT_EQ(detail, "no outbound interface");
}

}  // namespace subscription_calls_test
