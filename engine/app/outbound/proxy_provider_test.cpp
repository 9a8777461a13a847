#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/proxy/direct/builtin.hpp"
#include "engine/app/outbound/domain_name.hpp"
#include "engine/app/outbound/plain_provider.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::outbound {
namespace {

using test_support::run;
using namespace stream;  // NOLINT: the handler interface the tests implement
using proxy::direct::process_direct;
using proxy::direct::process_reject;
namespace asio = boost::asio;

TEST(CleanDomainName, NormalisesOrRefuses) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // One dot at either end is dropped, but a dot left over after that makes an empty label and
  // refuses the name: ".example.com." passes, while "a.b.." does not. Lowercasing reaches past
  // ASCII, as the umlaut case shows.
  for (const auto& [in, out] : std::vector<Case>{
           {"WWW.Example.COM.", "www.example.com"},
           {".example.com", "example.com"},
           {".example.com.", "example.com"},
           {"ÄBC.Example", "äbc.example"},
           {"a..b", std::nullopt},
           {".", std::nullopt},
           {"", std::nullopt},
           {"..a", std::nullopt},
           {"a.b..", std::nullopt},
           {"exa mple.com", std::nullopt},
           {"exa\tmple.com", std::nullopt},
           {"exa\u00a0mple.com", std::nullopt},  // no-break space
           {"exa\u0085mple.com", std::nullopt},  // C1 control
           {"exa\x7fmple.com", std::nullopt},
           {"a\x01.com", std::nullopt},
       }) {
    EXPECT_EQ(clean_domain_name(in), out) << in;
  }
}

// The counters rise inside the coroutine bodies, so they count calls that were awaited, not
// awaitables that were merely created.
class CountingCheck final : public ProviderHealthCheck {
 public:
  asio::awaitable<void> touch() override {
    ++touches;
    co_return;
  }
  asio::awaitable<void> check() override {
    ++checks;
    co_return;
  }
  int touches = 0;
  int checks = 0;
};

TEST(PlainProvider, FixedListThatNeverChangesAndPassesChecksOn) {
  auto check = std::make_shared<CountingCheck>();
  auto provider = create_plain_provider("grp", {process_direct(), process_reject()}, check);
  ASSERT_TRUE(provider);
  const auto& p = *provider;
  EXPECT_EQ(p->provider_name(), "grp");
  EXPECT_EQ(p->vehicle_type(), VehicleType::Compatible);
  EXPECT_EQ(p->provider_type(), ProviderType::Proxy);
  EXPECT_TRUE(run(p->initialize()));
  EXPECT_TRUE(run(p->refresh()));
  auto members = run(p->proxies());
  ASSERT_EQ(members.size(), 2u);
  // Compares shared pointers, so it also needs process_direct() to return the same handler on each
  // call.
  EXPECT_EQ(members[0], process_direct());
  EXPECT_EQ(members[1], process_reject());
  // Compares the exact text, so key order counts as well as the values.
  EXPECT_EQ(run(p->provider_json()).dump(), R"({"name":"grp","type":"Proxy","vehicleType":"Compatible"})");
  run(p->touch());
  run(p->healthcheck());
  run(p->healthcheck());
  // The uneven numbers, one touch and two checks, would expose the two calls being swapped.
  EXPECT_EQ(check->touches, 1);
  EXPECT_EQ(check->checks, 2);
}

TEST(PlainProvider, EmptyListIsRefusedAndNoCheckIsFine) {
  auto empty = create_plain_provider("grp", {}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "grp: proxies is empty");
  // The list is not empty here, so creation succeeds and the null check is reached by both calls
  // below.
  auto unchecked = create_plain_provider("solo", {process_direct()}, nullptr);
  ASSERT_TRUE(unchecked);
  run((*unchecked)->touch());
  run((*unchecked)->healthcheck());
}

}  // namespace
}  // namespace vexo::engine::outbound
