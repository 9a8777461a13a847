// The engine load-error collector by tables, and the inbound-death
// broadcast through the installed log hook.

#include "core/clash_adapter/load_errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::core::clash_adapter {
namespace {

// load_errors.cpp keeps its targets in an unnamed namespace, so they are spelled out again here; a
// target renamed there must be renamed here too.
constexpr std::string_view kRouter = "vexo_wg_core::router";
constexpr std::string_view kLoader = "vexo_engine::config";
constexpr std::string_view kManager = "vexo_wg_core::outbound_manager";

void outbound_error(std::string_view target, std::string_view message) {
  record_engine_error(log::Level::Error, target, message);
}

// Covers both message forms. The first row has a second ": " inside the error, which must not move
// the cut; the last lacks the leading "rule ", so neither prefix fits.
TEST(LoadErrors, RuleProviderNames) {
  struct Case {
    std::string_view message;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"failed to initialize rule provider rs-0011: fetch failed: refused (after 3s)", "rs-0011"},
      {"failed to initialize rule provider rs-0011 without a colon", std::nullopt},
      {"rule provider rs-22 did not finish initializing: cancelled", "rs-22"},
      {"rule provider rs-22 is slow", std::nullopt},
      {"provider rs-22 did not finish initializing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_provider_name_of(c.message), c.name) << c.message;
}

TEST(LoadErrors, ProvidersListedOnceFromTheRouterAtErrorLevelOnly) {
  // The lists are shared by the whole process, so the test first empties what an earlier one may
  // have left.
  clear_load_errors();
  record_engine_error(log::Level::Error, kRouter, "rule provider a did not finish initializing: x");
  record_engine_error(log::Level::Error, kRouter, "failed to initialize rule provider a: y");
  record_engine_error(log::Level::Warn, kRouter, "failed to initialize rule provider b: y");
  record_engine_error(log::Level::Error, "vexo_wg_core::dns", "failed to initialize rule provider c: y");
  record_engine_error(log::Level::Error, kRouter, "failed to initialize rule provider d: y");
  // "a" came in both message forms and is listed once; "b" was a warning and "c" came from another
  // target, so neither was recorded.
  EXPECT_EQ(rule_provider_load_failures(), (std::vector<std::string>{"a", "d"}));
  for (int i = 0; i < 300; ++i) {
    record_engine_error(log::Level::Error, kRouter, fmt::format("failed to initialize rule provider p{}: y", i));
  }
  EXPECT_EQ(rule_provider_load_failures().size(), kMaxRuleProviderFailures);
  // "a" and "d" already fill two of the 256 places, so p0 to p253 take the other 254 and p254 to
  // p299 are ignored.
  EXPECT_EQ(rule_provider_load_failures().back(), "p253");
  clear_load_errors();
  EXPECT_TRUE(rule_provider_load_failures().empty());
}

TEST(LoadErrors, OutboundLookupByExactNameNewestFirst) {
  clear_load_errors();
  outbound_error(kLoader, "failed to load Shadowsocks outbound PROXY-2: bad cipher");
  outbound_error(kLoader, "failed to load VLESS outbound PROXY: bad uuid");
  // A second failure of PROXY from the other accepted target; being newer, it hides the VLESS one.
  outbound_error(kManager, "failed to load Trojan outbound PROXY: no password");
  outbound_error(kLoader, "loaded outbound X: fine");
  // Neither message about X is kept: the one above lacks the "failed to load " prefix, and this
  // one comes from the router, whose errors are checked for rule providers alone.
  record_engine_error(log::Level::Error, kRouter, "failed to load WireGuard outbound X: bad key");
  struct Case {
    std::string_view name;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"PROXY", "Trojan: no password"},
      {"PROXY-2", "Shadowsocks: bad cipher"},
      {"PROX", std::nullopt},
      {"X", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound_load_error(c.name), c.reason) << c.name;
}

TEST(LoadErrors, TheThirtyThirdOutboundMessageEvictsTheFirst) {
  clear_load_errors();
  // The bound is inclusive, so 33 messages, o0 to o32, go into 32 places and o0 is pushed out. The
  // lookup of "o1" also shows that o10 to o19, which are newer and share its prefix, are passed
  // over.
  for (std::size_t i = 0; i <= kMaxOutboundFailures; ++i) {
    outbound_error(kLoader, fmt::format("failed to load VMess outbound o{}: e{}", i, i));
  }
  EXPECT_EQ(outbound_load_error("o0"), std::nullopt);
  EXPECT_EQ(outbound_load_error("o1"), "VMess: e1");
  EXPECT_EQ(outbound_load_error("o32"), "VMess: e32");
  clear_load_errors();
  EXPECT_EQ(outbound_load_error("o32"), std::nullopt);
}

// Pins the whole sentence in both forms: with a reason as outbound_load_error returns it, and
// without one, where the text names the log line to look for.
TEST(LoadErrors, FailureSentence) {
  EXPECT_EQ(outbound_failure_text("PROXY", std::string("VLESS: bad uuid")),
            "the tunnel's outbound `PROXY` failed to start, so every routing rule would have fallen back to a direct "
            "connection — refusing to report connected. The core could not load it: VLESS: bad uuid");
  EXPECT_EQ(outbound_failure_text("PROXY", std::nullopt),
            "the tunnel's outbound `PROXY` failed to start, so every routing rule would have fallen back to a direct "
            "connection — refusing to report connected. Check the log for `failed to load \u2026 outbound PROXY`.");
}

// White space is trimmed at both ends, the newline included. A bare marker gives an empty detail,
// which differs from the nullopt of a message without the marker.
TEST(LoadErrors, InboundDeathDetail) {
  EXPECT_EQ(inbound_death_detail("inbound listener died:  mixed (bind: in use) \n"), "mixed (bind: in use)");
  EXPECT_EQ(inbound_death_detail("inbound listener died:"), "");
  EXPECT_EQ(inbound_death_detail("inbound listener stopped: mixed"), std::nullopt);
}

TEST(LoadErrors, HookFeedsTheListsAndEveryInboundDeathReceiver) {
  install_engine_error_hook();
  // Had this call added a second sink, `before` would hold each death twice below.
  install_engine_error_hook();  // once per process
  clear_load_errors();
  // Declared ahead of the queues that use its executor, so it is destroyed after them. It does not
  // run while the errors are logged; the notices wait in the queues until they are drained.
  boost::asio::io_context io;
  auto before = subscribe_inbound_deaths(io.get_executor());
  const log::Logger inbound("vexo_wg_core::inbound");
  inbound.error("inbound listener died: mixed (address in use)");
  // Subscribed between the two deaths, so it must see the second and not the first.
  auto after = subscribe_inbound_deaths(io.get_executor());
  inbound.error("inbound listener died: socks (closed)");
  // Carries the marker and an engine target but is no error, so it must reach neither queue.
  log::Logger("vexo_wg_core::zavira_ui").info("inbound listener died: not an error");
  log::Logger(kLoader).error("failed to load VLESS outbound PROXY: bad uuid");

  EXPECT_EQ(outbound_load_error("PROXY"), "VLESS: bad uuid");
  // Takes the queue by value, so the coroutine's frame holds a reference of its own while it is
  // suspended.
  auto drain = [](std::shared_ptr<InboundDeathQueue> q) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    // Closing first lets pop hand out what is buffered and then return nothing, which ends the
    // loop; an open queue would leave it waiting for another notice.
    q->close();
    while (auto item = co_await q->pop()) got.push_back(*item);
    co_return got;
  };
  EXPECT_EQ(engine::test_support::run(io, drain(before)),
            (std::vector<std::string>{"mixed (address in use)", "socks (closed)"}));
  EXPECT_EQ(engine::test_support::run(io, drain(after)), (std::vector<std::string>{"socks (closed)"}));
  // Leaves the shared lists empty for later tests; the sink stays installed for the rest of the
  // process.
  clear_load_errors();
}

}  // namespace
}  // namespace vexo::core::clash_adapter
