#include "engine/app/outbound/outbound_manager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::outbound {
namespace {

using test_support::run;
using namespace stream;  // NOLINT: the handler interface the tests implement
using proxy::direct::process_direct;
using proxy::direct::process_reject;
namespace asio = boost::asio;
using session::IoError;
using session::IoResult;

// A handler that only has a name, a kind and possibly a dialer proxy; it
// keeps the connectors registered with it.
class FakeHandler : public OutboundHandler {
 public:
  FakeHandler(std::string name, OutboundType type = OutboundType::Shadowsocks,
              std::optional<std::string> dialer = std::nullopt)
      : name_(std::move(name)), type_(type), dialer_(std::move(dialer)) {}
  std::optional<std::string> dialer_proxy_name() const override { return dialer_; }
  asio::awaitable<void> register_connector(ConnectorPtr connector) const override {
    connectors.push_back(std::move(connector));
    co_return;
  }
  std::string_view handler_name() const override { return name_; }
  OutboundType outbound_type() const override { return type_; }
  asio::awaitable<bool> support_udp() const override { co_return true; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const Session&, const ResolverPtr&) const override {
    co_return std::unexpected(IoError::other("fake"));
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const Session&, const ResolverPtr&) const override {
    co_return std::unexpected(IoError::other("fake"));
  }
  asio::awaitable<ConnectorSupport> support_connector() const override { co_return ConnectorSupport::All; }

  mutable std::vector<ConnectorPtr> connectors;

 private:
  std::string name_;
  OutboundType type_;
  std::optional<std::string> dialer_;
};

class FakePlain final : public FakeHandler, public PlainProxy {
 public:
  using FakeHandler::FakeHandler;
  const PlainProxy* as_plain_proxy() const override { return this; }
  asio::awaitable<nlohmann::ordered_json> proxy_json() const override {
    nlohmann::ordered_json out;
    out["server"] = "203.0.113.9";
    out["udp"] = "overwritten";
    co_return out;
  }
};

// The group the fake factory builds: remembers its definition, providers
// and member; its selector accepts only names its providers hold.
class FakeGroup final : public FakeHandler, public ProxyGroup, public SelectorControl {
 public:
  FakeGroup(std::string name, OutboundType type, std::vector<ProxyProviderPtr> providers,
            std::optional<std::string> member)
      : FakeHandler(std::move(name), type), providers(std::move(providers)), member(std::move(member)) {}
  const ProxyGroup* as_group() const override { return this; }
  asio::awaitable<std::vector<OutboundHandlerPtr>> group_members() const override {
    co_return std::vector<OutboundHandlerPtr>{};
  }
  asio::awaitable<nlohmann::ordered_json> group_as_map() const override {
    nlohmann::ordered_json out;
    out["now"] = member.value_or("");
    co_return out;
  }
  asio::awaitable<OutboundHandlerPtr> current_member() const override { co_return nullptr; }
  std::optional<std::string> group_test_url() const override { return std::nullopt; }
  std::optional<std::string> group_icon() const override { return std::nullopt; }
  asio::awaitable<std::expected<void, EngineError>> select(const std::string& name) override {
    for (const auto& provider : providers) {
      for (const auto& handler : co_await provider->proxies()) {
        if (handler->handler_name() == name) {
          member = name;
          co_return std::expected<void, EngineError>{};
        }
      }
    }
    co_return std::unexpected(EngineError::Operation("proxy " + name + " not found"));
  }

  std::vector<ProxyProviderPtr> providers;
  std::optional<std::string> member;
};

OutboundType type_of(const config::OutboundGroupProtocol& g) {
  static constexpr OutboundType kTypes[] = {OutboundType::Relay,       OutboundType::URLTest, OutboundType::Fallback,
                                            OutboundType::LoadBalance, OutboundType::Smart,   OutboundType::Selector,
                                            OutboundType::VexoAuto};
  return kTypes[g.index()];
}

class FakeGroupFactory final : public GroupFactory {
 public:
  asio::awaitable<std::expected<BuiltGroup, EngineError>> build_group(const config::OutboundGroupProtocol& definition,
                                                                      std::vector<ProxyProviderPtr> providers,
                                                                      std::optional<std::string> member) override {
    const std::string& name = config::group_name(definition);
    order.push_back(name);
    definitions.push_back(definition);
    auto group = std::make_shared<FakeGroup>(name, type_of(definition), std::move(providers), std::move(member));
    groups[name] = group;
    BuiltGroup built{group, nullptr};
    if (std::holds_alternative<config::OutboundGroupSelect>(definition)) built.selector = group;
    co_return built;
  }
  std::vector<std::string> order;
  std::vector<config::OutboundGroupProtocol> definitions;
  std::map<std::string, std::shared_ptr<FakeGroup>> groups;
};

class FakeProvider final : public ProxyProvider {
 public:
  FakeProvider(std::string name, VehicleType vehicle, std::vector<OutboundHandlerPtr> members, bool fails = false)
      : name_(std::move(name)), vehicle_(vehicle), members_(std::move(members)), fails_(fails) {}
  std::string_view provider_name() const override { return name_; }
  VehicleType vehicle_type() const override { return vehicle_; }
  ProviderType provider_type() const override { return ProviderType::Proxy; }
  asio::awaitable<std::expected<void, std::string>> initialize() override {
    ++initialized;
    if (fails_) co_return std::unexpected(std::string("fetch failed"));
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> refresh() override { co_return std::expected<void, std::string>{}; }
  asio::awaitable<nlohmann::ordered_json> provider_json() const override { co_return nlohmann::ordered_json::object(); }
  asio::awaitable<std::vector<OutboundHandlerPtr>> proxies() const override { co_return members_; }
  asio::awaitable<void> touch() const override { co_return; }
  asio::awaitable<void> healthcheck() const override { co_return; }
  int initialized = 0;

 private:
  std::string name_;
  VehicleType vehicle_;
  std::vector<OutboundHandlerPtr> members_;
  bool fails_;
};

class FakeSelections final : public SelectionMemory {
 public:
  asio::awaitable<std::optional<std::string>> selected_member(std::string group) override {
    auto it = remembered.find(group);
    co_return it == remembered.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  asio::awaitable<void> remember_selection(std::string group, std::string member) override {
    remembered[group] = member;
    co_return;
  }
  std::map<std::string, std::string> remembered;
};

config::OutboundGroupProtocol select(std::string name, std::vector<std::string> proxies,
                                     std::optional<std::vector<std::string>> use = std::nullopt) {
  config::OutboundGroupSelect g;
  g.name = std::move(name);
  if (!proxies.empty()) g.proxies = std::move(proxies);
  g.use = std::move(use);
  return g;
}
config::OutboundGroupProtocol url_test(std::string name, std::vector<std::string> proxies) {
  config::OutboundGroupUrlTest g;
  g.name = std::move(name);
  g.proxies = std::move(proxies);
  g.interval = 300;
  g.lazy = false;
  return g;
}

struct Fixture {
  std::shared_ptr<FakeGroupFactory> factory = std::make_shared<FakeGroupFactory>();
  std::shared_ptr<FakeSelections> selections = std::make_shared<FakeSelections>();
  std::map<std::string, std::shared_ptr<FakeProvider>> made_providers;
  std::map<std::string, HealthCheckSettings> checks;  // by first member name
  OutboundManagerInputs inputs;

  Fixture() {
    inputs.plain_handlers = {process_direct(), process_reject(), std::make_shared<FakePlain>("hk"),
                             std::make_shared<FakePlain>("jp")};
    inputs.proxy_names = {"hk", "jp"};
    inputs.working_dir = "/work/dir";
    inputs.handlers = std::make_shared<HandlerMap>();
    inputs.group_factory = factory;
    inputs.selections = selections;
    inputs.make_connector = [](OutboundHandlerPtr proxy) {
      return std::make_shared<proxy::utils::ProxyConnector>(std::move(proxy));
    };
    inputs.make_health_check = [this](const std::vector<OutboundHandlerPtr>& handlers, const HealthCheckSettings& s) {
      checks[std::string(handlers.front()->handler_name())] = s;
      return ProviderHealthCheckPtr{};
    };
  }

  // A configured provider "name" whose fake the factory hands out.
  void add_provider(const std::string& name, VehicleType vehicle, std::vector<OutboundHandlerPtr> members,
                    bool fails = false) {
    config::OutboundFileProvider def;
    def.path = name + ".yaml";
    inputs.provider_defs[name] = def;
    made_providers[name] = std::make_shared<FakeProvider>(name, vehicle, std::move(members), fails);
    inputs.make_provider = [this](const std::string& n, const config::OutboundProxyProviderDef&,
                                  const std::string& path,
                                  const HealthCheckSettings&) -> std::expected<ProxyProviderPtr, std::string> {
      EXPECT_EQ(path, "/work/dir/" + n + ".yaml");
      return made_providers.at(n);
    };
  }

  std::expected<OutboundManagerPtr, EngineError> build() { return run(new_outbound_manager(inputs)); }
};

std::vector<std::string> group_order(std::vector<config::OutboundGroupProtocol> groups) {
  EXPECT_TRUE(sort_groups_by_dependency(groups));
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(config::group_name(g));
  return out;
}

TEST(SortGroupsByDependency, DependenciesFirstAndLoopsNamed) {
  EXPECT_EQ(group_order({select("top", {"mid", "hk"}), select("mid", {"leaf"}), select("leaf", {"jp"})}),
            (std::vector<std::string>{"leaf", "mid", "top"}));
  EXPECT_EQ(group_order({select("a", {"hk"}), select("b", {"a"})}), (std::vector<std::string>{"a", "b"}));

  std::vector<config::OutboundGroupProtocol> dup{select("a", {"hk"}), select("a", {"jp"})};
  EXPECT_EQ(sort_groups_by_dependency(dup).error().display(), "invalid config: duplicate proxy group name: a");

  // A two-group loop; "outer" only leads into it and "p" is a plain proxy.
  std::vector<config::OutboundGroupProtocol> loop{select("outer", {"a"}), select("a", {"b", "p"}), select("b", {"a"})};
  auto failed = sort_groups_by_dependency(loop);
  ASSERT_FALSE(failed);
  const std::string& text = failed.error().text();
  EXPECT_TRUE(text.starts_with("loop detected in proxy groups: [")) << text;
  EXPECT_NE(text.find("\"a\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"b\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"p\""), std::string::npos) << text;
}

TEST(OutboundManager, BuildsGroupsInOrderPublishesAllAndGlobalListsUnconfiguredFirst) {
  Fixture f;
  f.inputs.groups = {select("top", {"auto", "hk"}), url_test("auto", {"hk", "jp"})};
  auto before = f.inputs.handlers;
  auto manager = f.build();
  ASSERT_TRUE(manager) << manager.error().display();
  EXPECT_EQ(f.factory->order, (std::vector<std::string>{"auto", "top", "GLOBAL"}));
  EXPECT_EQ((*manager)->handlers(), before);
  EXPECT_EQ(before->names(), (std::vector<std::string>{"DIRECT", "GLOBAL", "REJECT", "auto", "hk", "jp", "top"}));

  // GLOBAL: names outside the configured list first (map order), then the
  // configured proxies in their order; a plain provider under "default".
  auto global = f.factory->groups.at("GLOBAL");
  auto members = run(global->providers.at(0)->proxies());
  std::vector<std::string> names;
  for (const auto& m : members) names.emplace_back(m->handler_name());
  EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT", "auto", "top", "hk", "jp"}));
  EXPECT_EQ((*manager)->provider("default"), global->providers.at(0));
  EXPECT_EQ((*manager)->provider("default")->provider_name(), "GLOBAL");
  EXPECT_NE((*manager)->selector_control("GLOBAL"), nullptr);
  EXPECT_NE((*manager)->selector_control("top"), nullptr);
  EXPECT_EQ((*manager)->selector_control("auto"), nullptr);

  // Health checks of the plain providers take the kind's settings.
  EXPECT_EQ(f.checks.at("hk"), (HealthCheckSettings{std::string(DEFAULT_TEST_URL), 300, false}));   // auto
  EXPECT_EQ(f.checks.at("auto"), (HealthCheckSettings{std::string(DEFAULT_TEST_URL), 0, true}));    // top
  EXPECT_EQ(f.checks.at("DIRECT"), (HealthCheckSettings{std::string(DEFAULT_TEST_URL), 0, true}));  // GLOBAL
}

TEST(OutboundManager, ConstructionErrorsLeaveTheSharedMapAlone) {
  struct Case {
    const char* what;
    std::vector<config::OutboundGroupProtocol> groups;
    std::string error;
  };
  std::vector<Case> cases{
      {"reserved name", {select("DIRECT", {"hk"})}, "invalid config: proxy group name `DIRECT` is reserved"},
      {"unknown proxy", {select("g", {"hk", "nowhere"})}, "invalid config: proxy nowhere not found"},
      {"unknown provider",
       {select("g", {}, std::vector<std::string>{"subs"})},
       "invalid config: group `g`: provider `subs` not found (not defined, or it failed to load — see the error "
       "above)"},
      {"no providers", {select("g", {})}, "invalid config: proxy group g has no proxies"},
      {"loop", {select("a", {"b"}), select("b", {"a"})}, "invalid config: loop detected in proxy groups: "},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.inputs.handlers->insert(process_direct());  // the bootstrap outbounds
    f.inputs.groups = c.groups;
    auto manager = f.build();
    ASSERT_FALSE(manager) << c.what;
    EXPECT_TRUE(manager.error().display().starts_with(c.error)) << c.what << ": " << manager.error().display();
    EXPECT_EQ(f.inputs.handlers->names(), (std::vector<std::string>{"DIRECT"})) << c.what;
  }
}

TEST(OutboundManager, ReservedNameWithoutProxiesIsNotRefused) {
  Fixture f;
  f.add_provider("subs", VehicleType::File, {std::make_shared<FakeHandler>("sub1")});
  f.inputs.groups = {select("DIRECT", {}, std::vector<std::string>{"subs"})};
  auto manager = f.build();
  ASSERT_TRUE(manager) << manager.error().display();
  // "use" only: no plain provider of its own.
  EXPECT_EQ((*manager)->provider("DIRECT"), nullptr);
}

TEST(OutboundManager, FailedProviderIsDroppedAndItsUsersFail) {
  Fixture f;
  f.add_provider("good", VehicleType::Http, {std::make_shared<FakeHandler>("g1")});
  f.add_provider("bad", VehicleType::File, {}, /*fails=*/true);
  std::vector<std::string> errors;
  auto sink = log::add_sink([&](const log::Event& e) {
    if (e.level == log::Level::Error) errors.push_back(e.message);
  });
  auto ok = f.build();
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ((*ok)->provider("bad"), nullptr);
  EXPECT_NE((*ok)->provider("good"), nullptr);
  EXPECT_EQ(f.made_providers.at("bad")->initialized, 1);
  // GLOBAL takes the HTTP and File providers besides its own.
  EXPECT_EQ(f.factory->groups.at("GLOBAL")->providers.size(), 2u);
  EXPECT_EQ(f.factory->groups.at("GLOBAL")->providers.at(1), f.made_providers.at("good"));

  Fixture g;
  g.add_provider("bad", VehicleType::File, {}, true);
  g.inputs.groups = {select("sel", {"hk"}, std::vector<std::string>{"bad"})};
  auto failed = g.build();
  log::remove_sink(sink);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("provider `bad` not found"), std::string::npos);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "failed to initialize proxy provider bad: fetch failed"),
            errors.end());
}

TEST(OutboundManager, GroupNamedLikeAProviderReplacesItForLaterGroups) {
  Fixture f;
  f.add_provider("subs", VehicleType::File, {std::make_shared<FakeHandler>("sub1")});
  f.inputs.groups = {select("subs", {"hk"}), select("later", {"subs"}, std::vector<std::string>{"subs"})};
  auto manager = f.build();
  ASSERT_TRUE(manager) << manager.error().display();
  auto later = f.factory->groups.at("later");
  ASSERT_EQ(later->providers.size(), 2u);
  EXPECT_EQ(later->providers.at(1)->vehicle_type(), VehicleType::Compatible);
  EXPECT_EQ((*manager)->provider("subs"), later->providers.at(1));
}

TEST(OutboundManager, RememberedGlobalMember) {
  struct Case {
    const char* remembered;
    std::vector<std::string> configured;
    std::string started_on;
  };
  for (const auto& c : std::vector<Case>{
           {"jp", {"hk", "jp"}, "jp"},                // loaded
           {"gone", {"hk", "jp", "gone"}, "REJECT"},  // configured but failed to load
           {"stranger", {"hk", "jp"}, "stranger"},    // unknown: handed on as it is
       }) {
    Fixture f;
    f.inputs.proxy_names = c.configured;
    f.selections->remembered["GLOBAL"] = c.remembered;
    ASSERT_TRUE(f.build());
    EXPECT_EQ(f.factory->groups.at("GLOBAL")->member, c.started_on) << c.remembered;
  }
}

TEST(OutboundManager, DialerProxiesShareOneConnectorPerName) {
  Fixture f;
  auto a = std::make_shared<FakeHandler>("a", OutboundType::Trojan, "hk");
  auto b = std::make_shared<FakeHandler>("b", OutboundType::Vmess, "hk");
  auto c = std::make_shared<FakeHandler>("c", OutboundType::Vless, "jp");
  f.inputs.plain_handlers.insert(f.inputs.plain_handlers.end(), {a, b, c});
  ASSERT_TRUE(f.build());
  ASSERT_EQ(a->connectors.size(), 1u);
  ASSERT_EQ(b->connectors.size(), 1u);
  ASSERT_EQ(c->connectors.size(), 1u);
  EXPECT_EQ(a->connectors[0], b->connectors[0]);
  EXPECT_NE(a->connectors[0], c->connectors[0]);
  auto via = std::dynamic_pointer_cast<const proxy::utils::ProxyConnector>(a->connectors[0]);
  ASSERT_NE(via, nullptr);
  EXPECT_EQ(via->proxy()->handler_name(), "hk");

  Fixture g;
  g.inputs.plain_handlers.push_back(std::make_shared<FakeHandler>("x", OutboundType::Trojan, "missing"));
  auto failed = g.build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "invalid config: connector missing not found");
}

TEST(OutboundManager, DescribesHandlersWithTheCommonKeys) {
  Fixture f;
  f.inputs.groups = {select("sel", {"hk", "jp"})};
  auto manager = f.build();
  ASSERT_TRUE(manager);
  auto all = run((*manager)->describe_all_proxies());
  ASSERT_EQ(all.size(), 1u);
  const auto& proxies = all.at("proxies");
  EXPECT_EQ(proxies.size(), 6u);
  const auto& hk = proxies.at("hk");
  EXPECT_EQ(hk.at("server"), "203.0.113.9");  // the handler's own keys stay
  EXPECT_EQ(hk.at("udp"), true);              // common keys win
  EXPECT_EQ(hk.at("type"), "Shadowsocks");
  EXPECT_EQ(hk.at("alive"), true);
  EXPECT_EQ(hk.at("history"), nlohmann::ordered_json::array());
  for (const char* key : {"uot", "xudp", "tfo", "mptcp", "smux"}) EXPECT_EQ(hk.at(key), false) << key;
  for (const char* key : {"interface", "dialer-proxy", "provider-name"}) EXPECT_EQ(hk.at(key), "") << key;
  EXPECT_EQ(hk.at("routing-mark"), 0);
  EXPECT_EQ(hk.at("extra"), nlohmann::ordered_json::object());
  EXPECT_EQ(proxies.at("sel").at("type"), "Selector");
  EXPECT_EQ(proxies.at("sel").at("now"), "");
  EXPECT_EQ(proxies.at("DIRECT").at("id"), "a5b4c67a-3097-5672-8ed8-48633a2507ff");
  EXPECT_EQ(proxy_id("日本"), "4441631d-d7cf-5a1d-a228-f981c3da77a6");
}

TEST(OutboundManager, MemberSelectionAnswers) {
  Fixture f;
  f.inputs.groups = {select("sel", {"hk", "jp"}), url_test("auto", {"hk"})};
  auto built = f.build();
  ASSERT_TRUE(built);
  const auto& manager = *built;
  auto sel = manager->get_outbound("sel");
  auto autogroup = manager->get_outbound("auto");

  EXPECT_EQ(run(manager->store_group_selection(autogroup, "hk")), (HttpAnswer{404, "proxy auto is not a Select"}));
  EXPECT_EQ(run(manager->store_group_selection(sel, "nowhere")),
            (HttpAnswer{400, "select nowhere for sel failed with error: proxy nowhere not found"}));
  EXPECT_TRUE(f.selections->remembered.empty());
  EXPECT_EQ(run(manager->store_group_selection(sel, "jp")), (HttpAnswer{202, "selected proxy jp for sel"}));
  EXPECT_EQ(f.factory->groups.at("sel")->member, "jp");
  EXPECT_EQ(f.selections->remembered.at("sel"), "jp");

  // Without a memory the choice still takes effect.
  Fixture g;
  g.inputs.selections = nullptr;
  g.inputs.groups = {select("sel", {"hk", "jp"})};
  auto plain = g.build();
  ASSERT_TRUE(plain);
  EXPECT_EQ(run((*plain)->store_group_selection((*plain)->get_outbound("sel"), "hk")).status, 202);
}

TEST(OutboundManager, AutoGroupGetsTheDefaultTestUrl) {
  Fixture f;
  config::OutboundGroupVexoAuto g;
  g.name = "best";
  g.proxies = std::vector<std::string>{"hk"};
  f.inputs.groups = {g};
  ASSERT_TRUE(f.build());
  const auto& built = std::get<config::OutboundGroupVexoAuto>(f.factory->definitions.at(0));
  EXPECT_EQ(built.url, std::string(DEFAULT_TEST_URL));
}

}  // namespace
}  // namespace vexo::engine::outbound
