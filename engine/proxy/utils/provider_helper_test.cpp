#include "engine/proxy/utils/provider_helper.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/proxy/utils/connect_test_support.hpp"

namespace vexo::engine::proxy::utils {
namespace {

using namespace testing;  // NOLINT

class ListProvider final : public stream::ProxyProvider {
 public:
  ListProvider(std::string name, std::vector<OutboundHandlerPtr> members, std::vector<std::string>& journal)
      : name_(std::move(name)), members_(std::move(members)), journal_(journal) {}
  std::string_view provider_name() const override { return name_; }
  stream::VehicleType vehicle_type() const override { return stream::VehicleType::Compatible; }
  stream::ProviderType provider_type() const override { return stream::ProviderType::Proxy; }
  asio::awaitable<std::expected<void, std::string>> initialize() override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> refresh() override { co_return std::expected<void, std::string>{}; }
  asio::awaitable<nlohmann::ordered_json> provider_json() const override { co_return nlohmann::ordered_json::object(); }
  asio::awaitable<std::vector<OutboundHandlerPtr>> proxies() const override {
    journal_.push_back(name_ + ".proxies");
    co_return members_;
  }
  asio::awaitable<void> touch() const override {
    journal_.push_back(name_ + ".touch");
    co_return;
  }
  asio::awaitable<void> healthcheck() const override { co_return; }

 private:
  std::string name_;
  std::vector<OutboundHandlerPtr> members_;
  std::vector<std::string>& journal_;
};

std::vector<std::string> names(const std::vector<OutboundHandlerPtr>& handlers) {
  std::vector<std::string> out;
  for (const auto& h : handlers) out.emplace_back(h->handler_name());
  return out;
}

TEST(GetProxiesFromProviders, FirstHandlerOfEachNameWinsAcrossProviders) {
  asio::io_context io;
  auto handler = [&](std::string name) { return std::make_shared<PipeHandler>(io.get_executor(), std::move(name)); };
  auto a1 = handler("A"), a2 = handler("A"), b = handler("B"), c = handler("C"), b2 = handler("B");
  std::vector<std::string> journal;
  std::vector<stream::ProxyProviderPtr> providers{
      std::make_shared<ListProvider>("p1", std::vector<OutboundHandlerPtr>{a1, b, b2}, journal),
      std::make_shared<ListProvider>("p2", std::vector<OutboundHandlerPtr>{c, a2}, journal),
      std::make_shared<ListProvider>("empty", std::vector<OutboundHandlerPtr>{}, journal),
  };

  auto got = run(get_proxies_from_providers(providers, false));
  EXPECT_EQ(names(got), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], a1);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(journal, (std::vector<std::string>{"p1.proxies", "p2.proxies", "empty.proxies"}));

  journal.clear();
  got = run(get_proxies_from_providers(providers, true));
  EXPECT_EQ(names(got), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(journal, (std::vector<std::string>{"p1.touch", "p1.proxies", "p2.touch", "p2.proxies", "empty.touch",
                                               "empty.proxies"}));
  EXPECT_TRUE(run(get_proxies_from_providers({}, true)).empty());
}

}  // namespace
}  // namespace vexo::engine::proxy::utils
