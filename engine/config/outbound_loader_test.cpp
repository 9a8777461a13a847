#include "engine/config/outbound_loader.hpp"

#include <gtest/gtest.h>

#include "core/log/log.hpp"
#include "engine/proxy/direct/builtin.hpp"

namespace vexo::engine::config {
namespace {

class NamedHandler final : public proxy::direct::Direct {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  std::string_view handler_name() const override { return name_; }

 private:
  std::string name_;
};

YamlValue entry(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? std::move(*v) : YamlValue{};
}

struct RegistryGuard {
  ~RegistryGuard() { clear_outbound_converters(); }
};

TEST(OutboundLoader, LeavesOutFailingAndUnknownProtocolsInOrder) {
  RegistryGuard guard;
  register_outbound_converter("direct", [](const OutboundProxyProtocol& p) -> std::expected<HandlerPtr, EngineError> {
    return std::make_shared<NamedHandler>(outbound_name(p));
  });
  register_outbound_converter("vmess", [](const OutboundProxyProtocol&) -> std::expected<HandlerPtr, EngineError> {
    return std::unexpected(EngineError::InvalidConfig("invalid ws options"));
  });
  std::vector<OutboundProxyProtocol> defs{OutboundDirect{"A"}, OutboundReject{"R"}, OutboundDirect{"B"}};
  auto vmess = parse_outbound_proxy(
      entry("{name: v1, type: vmess, server: a.test, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
            "alterId: 0, cipher: auto}"));
  ASSERT_TRUE(vmess) << vmess.error().display();
  defs.insert(defs.begin() + 1, *vmess);

  log::CaptureSink logs;
  auto handlers = load_outbound_proxies(defs);
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0]->handler_name(), "A");
  EXPECT_EQ(handlers[1]->handler_name(), "B");
  EXPECT_TRUE(logs.contains("failed to load vmess outbound v1: invalid config: invalid ws options"));
  EXPECT_TRUE(logs.contains("failed to load reject outbound R: operation error: no converter for this protocol in this build"));
}

TEST(OutboundLoader, ProviderBuildSkipsUnreadableEntriesAndStopsAtConverterError) {
  RegistryGuard guard;
  register_outbound_converter("direct", [](const OutboundProxyProtocol& p) -> std::expected<HandlerPtr, EngineError> {
    if (outbound_name(p) == "bad") return std::unexpected(EngineError::Other("boom"));
    return std::make_shared<NamedHandler>(outbound_name(p));
  });
  std::vector<YamlValue> entries{entry("{name: a, type: direct}"), entry("{type: direct}"),
                                 entry("{name: b, type: direct}")};
  auto ok = build_provider_handlers(entries);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  entries.push_back(entry("{name: bad, type: direct}"));
  auto failed = build_provider_handlers(entries);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "boom");
}

}  // namespace
}  // namespace vexo::engine::config
