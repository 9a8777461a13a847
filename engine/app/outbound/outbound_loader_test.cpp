#include "engine/app/outbound/outbound_loader.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/proxy/direct/direct_protocol.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/reject/reject_protocol.hpp"
#include "engine/proxy/vmess/vmess_protocol.hpp"

namespace vexo::engine::outbound {
namespace {

using proxy::registry::OutboundProtocol;
using schema::OutboundDefinition;
using schema::YamlValue;
using HandlerPtr = stream::OutboundHandlerPtr;

class NamedHandler final : public proxy::direct::Direct {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  std::string_view handler_name() const override { return name_; }

 private:
  std::string name_;
};

YamlValue entry(std::string_view text) {
  auto v = schema::parse_yaml(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? std::move(*v) : YamlValue{};
}

// Only the factories the test gives; the protocols' readers stay registered.
struct RegistryGuard {
  RegistryGuard() {
    proxy::direct::register_protocol();
    proxy::reject::register_protocol();
    proxy::vmess::register_protocol();
    proxy::registry::clear_outbound_factories();
  }
  ~RegistryGuard() { proxy::registry::clear_outbound_factories(); }

  static void factory(std::string_view type, proxy::registry::OutboundFactory make) {
    auto kind = schema::find_outbound_kind(type);
    ASSERT_TRUE(kind);
    proxy::registry::register_outbound_protocol(OutboundProtocol{*kind, std::move(make)});
  }
};

OutboundDefinition named(std::string_view type, std::string name) {
  return OutboundDefinition(type, name, std::nullopt, proxy::direct::OutboundDirect{name});
}

TEST(OutboundLoader, LeavesOutFailingAndUnknownProtocolsInOrder) {
  RegistryGuard guard;
  guard.factory("direct", [](const OutboundDefinition& p) -> std::expected<HandlerPtr, EngineError> {
    return std::make_shared<NamedHandler>(p.name());
  });
  guard.factory("vmess", [](const OutboundDefinition&) -> std::expected<HandlerPtr, EngineError> {
    return std::unexpected(EngineError::InvalidConfig("invalid ws options"));
  });
  proxy::registry::register_outbound_protocol(
      OutboundProtocol{*schema::find_outbound_kind("reject"), nullptr});  // read, but no factory
  std::vector<OutboundDefinition> defs{named("direct", "A"), named("reject", "R"), named("direct", "B")};
  auto vmess = schema::parse_outbound_proxy(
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
  EXPECT_TRUE(
      logs.contains("failed to load reject outbound R: operation error: no converter for this protocol in this build"));
}

TEST(OutboundLoader, ProviderBuildSkipsUnreadableEntriesAndStopsAtConverterError) {
  RegistryGuard guard;
  guard.factory("direct", [](const OutboundDefinition& p) -> std::expected<HandlerPtr, EngineError> {
    if (p.name() == "bad") return std::unexpected(EngineError::Other("boom"));
    return std::make_shared<NamedHandler>(p.name());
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
}  // namespace vexo::engine::outbound
