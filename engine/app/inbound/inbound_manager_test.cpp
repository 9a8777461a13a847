#include "engine/app/inbound/inbound_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/log/log.hpp"
#include "engine/app/inbound/fake_inbounds_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::inbound {
namespace {

namespace asio = boost::asio;
using namespace testing;
using test_support::run;

struct Fixture {
  std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
  StopSignal run_signal;
};

const std::vector<InboundOpts> kNone;

asio::awaitable<InboundManagerPtr> make_manager(Fixture& f, const std::vector<InboundOpts>& defs) {
  auto executor = co_await asio::this_coro::executor;
  co_return InboundManager::create(executor, defs, nullptr, nullptr, f.run_signal, fake_factories(f.record));
}

std::size_t count_lines(const log::CaptureSink& sink, std::string_view text) {
  auto events = sink.events();
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const log::Event& e) { return e.message == text; }));
}

const InboundEndpoint* find_endpoint(const std::vector<InboundEndpoint>& list, std::string_view name) {
  for (const auto& e : list) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(InboundManager, EmptyTableDefaults) {
  Fixture f;
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, kNone);
    EXPECT_FALSE(co_await m->get_allow_lan());
    EXPECT_EQ(co_await m->get_bind_address(), session::BindAddress::any_v4());
    EXPECT_EQ(co_await m->get_ports(), InboundPorts{});
    EXPECT_TRUE((co_await m->get_listeners()).empty());
  }());
}

TEST(InboundManager, StartsListenersAndReportsDeadOnes) {
  Fixture f;
  f.record->fail["SOCKS-IN"] = "address in use";
  log::CaptureSink sink;
  // The same definition twice makes one entry.
  const std::vector<InboundOpts> defs{http_def("HTTP-IN", 7001, true), socks_def("SOCKS-IN", 7002),
                                      http_def("HTTP-IN", 7001, true)};
  const InboundEndpoint http_up{"HTTP-IN", "http", 7001, true};
  const InboundEndpoint socks_dead{"SOCKS-IN", "socks", 7002, false};
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, defs);
    auto before = co_await m->get_listeners();
    CO_ASSERT_EQ(before.size(), 2u);
    EXPECT_FALSE(before[0].active);
    co_await m->start_all_listeners();
    co_await settle();
    auto after = co_await m->get_listeners();
    CO_ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], http_up);
    EXPECT_EQ(after[1], socks_dead);
    EXPECT_TRUE(co_await m->get_allow_lan());
    EXPECT_EQ(co_await m->get_bind_address(), session::BindAddress::localhost());
    auto ports = co_await m->get_ports();
    EXPECT_EQ(ports.port, 7001);
    EXPECT_EQ(ports.socks_port, 7002);
    EXPECT_FALSE(ports.mixed_port);
    m->stop_all_listeners();
    co_await settle();
  }());
  EXPECT_TRUE(sink.contains("SOCKS-IN TCP listening at: 127.0.0.1:7002"));
  EXPECT_TRUE(sink.contains("handler SOCKS-IN tcp listen failed: address in use"));
  EXPECT_TRUE(sink.contains("inbound listener died: SOCKS-IN (address in use)"));
  EXPECT_TRUE(sink.contains("Inbound handler HTTP-IN is closed"));
  EXPECT_FALSE(sink.contains("Inbound handler SOCKS-IN is closed"));
  EXPECT_EQ(f.record->alive, 0);
}

TEST(InboundManager, DefinitionWithoutTransportHasNoTask) {
  Fixture f;
  f.record->no_transport.insert("MIXED-IN");
  log::CaptureSink sink;
  const std::vector<InboundOpts> defs{mixed_def("MIXED-IN", 7890)};
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, defs);
    co_await m->start_all_listeners();
    co_await settle();
    EXPECT_FALSE((co_await m->get_listeners())[0].active);
  }());
  EXPECT_TRUE(sink.contains("no listener for MIXED-IN"));
}

TEST(InboundManager, ChangePortsAndFlags) {
  Fixture f;
  const std::vector<InboundOpts> defs{mixed_def("MIXED-IN", 7890), http_def("HTTP-IN", 7891), ss_def("ss", 8388, {})};
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, defs);
    EXPECT_FALSE(co_await m->change_ports(InboundPorts{.mixed_port = 7890}));
    EXPECT_FALSE(co_await m->change_ports(InboundPorts{.redir_port = 1, .tproxy_port = 2}));
    EXPECT_TRUE(co_await m->change_ports(InboundPorts{.mixed_port = 7892}));
    auto ports = co_await m->get_ports();
    EXPECT_EQ(ports.mixed_port, 7892);
    EXPECT_EQ(ports.port, 7891);
    co_await m->set_allow_lan(true);
    EXPECT_TRUE(co_await m->get_allow_lan());
    co_await m->set_bind_address(session::BindAddress::any_v6());
    EXPECT_EQ(co_await m->get_bind_address(), session::BindAddress::any_v6());
    // Other kinds keep their ports.
    auto list = co_await m->get_listeners();
    EXPECT_EQ(find_endpoint(list, "ss")->port, 8388);
  }());
}

TEST(InboundManager, RestartAbortsAndStartsConfiguredOnly) {
  Fixture f;
  log::CaptureSink sink;
  const std::vector<InboundOpts> defs{http_def("HTTP-IN", 7001)};
  const std::vector<InboundOpts> provided{socks_def("p-socks", 7100)};
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, defs);
    co_await m->start_all_listeners();
    co_await m->update_provider_listeners(kProv, provided);
    co_await settle();
    EXPECT_EQ(f.record->built, 2);
    co_await m->restart_listeners();
    co_await settle();
    auto list = co_await m->get_listeners();
    CO_ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(find_endpoint(list, "HTTP-IN")->active);
    EXPECT_FALSE(find_endpoint(list, "p-socks")->active);
    EXPECT_EQ(f.record->built, 3);
    EXPECT_EQ(f.record->alive, 1);  // the aborted handlers are gone
    m->stop_all_listeners();
    co_await settle();
  }());
  EXPECT_EQ(count_lines(sink, "Shutting down inbound handler: HTTP-IN"), 1u);
  EXPECT_EQ(count_lines(sink, "Shutting down provider inbound handler: p-socks"), 1u);
  // An aborted task ends without a closing line.
  EXPECT_EQ(count_lines(sink, "Inbound handler HTTP-IN is closed"), 1u);
  EXPECT_FALSE(sink.contains("Provider inbound p-socks closed"));
}

TEST(InboundManager, StopKeepsEntriesAndLaterStartsEndAtOnce) {
  Fixture f;
  log::CaptureSink sink;
  const std::vector<InboundOpts> defs{http_def("HTTP-IN", 7001), mixed_def("MIXED-IN", 7002)};
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, defs);
    co_await m->start_all_listeners();
    co_await settle();
    // The engine run's signal reaches the manager's child signal.
    f.run_signal.cancel();
    co_await settle();
    auto list = co_await m->get_listeners();
    CO_ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].active);
    EXPECT_FALSE(list[1].active);
    sink.clear();
    co_await m->start_all_listeners();
    co_await settle();
    EXPECT_FALSE((co_await m->get_listeners())[0].active);
  }());
  EXPECT_TRUE(sink.contains("Inbound handler HTTP-IN is closed"));
  EXPECT_TRUE(sink.contains("Inbound handler MIXED-IN is closed"));
  EXPECT_FALSE(sink.contains("HTTP-IN TCP listening at: 127.0.0.1:7001"));
}

TEST(InboundManager, ProviderUpdates) {
  Fixture f;
  log::CaptureSink sink;
  const std::vector<InboundOpts> first{anytls_def("at", 9001, {{"a", "1"}}), ss_def("ss", 9002, {{"b", "2"}}, true)};
  const std::vector<InboundOpts> second{anytls_def("at", 9001, {{"a", "1"}, {"c", "3"}}),
                                        ss_def("ss", 9002, {{"b", "2"}}, true)};
  const std::vector<InboundOpts> third{anytls_def("at", 9003, {{"a", "1"}}), ss_def("ss", 9002, {{"b", "2"}}, true)};
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, kNone);
    co_await m->update_provider_listeners(kProv, first);
    co_await settle();
    EXPECT_EQ(f.record->built, 2);
    EXPECT_EQ(count_lines(sink, "inbound provider prov: starting listener 'at'"), 1u);
    EXPECT_TRUE(sink.contains("ss UDP listening at: 127.0.0.1:9002"));

    // The identical list keeps both and still pushes the users.
    sink.clear();
    co_await m->update_provider_listeners(kProv, first);
    co_await settle();
    EXPECT_EQ(f.record->built, 2);
    EXPECT_TRUE(sink.contains("inbound provider prov: anytls user list updated in place (1 users)"));
    EXPECT_TRUE(sink.contains("inbound provider prov: user list updated in place (1 users)"));

    // Only the AnyTLS users change: same socket and task, new users seen.
    sink.clear();
    auto at_receiver = f.record->users;  // the Shadowsocks one was built last
    co_await m->update_provider_listeners(kProv, second);
    co_await settle();
    EXPECT_EQ(f.record->built, 2);
    EXPECT_TRUE(sink.contains("inbound provider prov: anytls user list updated in place (2 users)"));
    EXPECT_FALSE(sink.contains("inbound provider prov: removing listener 'at'"));
    auto list = co_await m->get_listeners();
    EXPECT_TRUE(find_endpoint(list, "at")->active);

    // A port change: one removing line and one starting line.
    sink.clear();
    co_await m->update_provider_listeners(kProv, third);
    co_await settle();
    EXPECT_EQ(count_lines(sink, "inbound provider prov: removing listener 'at'"), 1u);
    EXPECT_EQ(count_lines(sink, "inbound provider prov: starting listener 'at'"), 1u);
    EXPECT_EQ(f.record->built, 3);
    EXPECT_EQ(f.record->alive, 2);
    CO_ASSERT_TRUE(f.record->users);
    EXPECT_EQ(f.record->users->get().size(), 1u);
    list = co_await m->get_listeners();
    EXPECT_EQ(find_endpoint(list, "at")->port, 9003);

    // An empty list removes everything.
    sink.clear();
    co_await m->update_provider_listeners(kProv, kNone);
    co_await settle();
    EXPECT_EQ(count_lines(sink, "inbound provider prov: removing listener 'at'"), 1u);
    EXPECT_EQ(count_lines(sink, "inbound provider prov: removing listener 'ss'"), 1u);
    EXPECT_TRUE((co_await m->get_listeners()).empty());
    EXPECT_EQ(f.record->alive, 0);
  }());
}

TEST(InboundManager, UsersReachTheHandlerInPlace) {
  Fixture f;
  const std::vector<InboundOpts> first{ss_def("ss", 9002, {{"b", "2"}})};
  const std::vector<InboundOpts> second{ss_def("ss", 9002, {{"b", "2"}, {"d", "4"}, {"e", "5"}})};
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, kNone);
    co_await m->update_provider_listeners(kProv, first);
    auto receiver = f.record->users;
    CO_ASSERT_TRUE(receiver);
    co_await m->update_provider_listeners(kProv, second);
    EXPECT_EQ(receiver->get().size(), 3u);
    EXPECT_EQ(receiver->version(), 1u);
    m->stop_all_listeners();
    co_await settle();
  }());
}

// Counts the streams handed to it; the relay ends at once.
class CountingDispatcher final : public proxy::inbound::InboundDispatcher {
 public:
  asio::awaitable<void> dispatch_stream(session::Session, stream::ProxyStreamPtr) const override {
    ++streams;
    co_return;
  }
  asio::awaitable<proxy::inbound::FlowCloseHandle> dispatch_datagram(session::Session,
                                                                     stream::ProxyDatagramPtr) const override {
    co_return proxy::inbound::FlowCloseHandle{};
  }
  mutable int streams = 0;
};

std::shared_ptr<const proxy::inbound::Authenticator> one_user(std::string name) {
  const std::vector<session::Credential> users{{std::move(name), "pw"}};
  return std::make_shared<proxy::inbound::PlainAuthenticator>(users, std::span<const session::IpNetwork>{});
}

// A reload's manager takes over the equal listeners of the running one: same
// task, no second build, the new components behind the kept handler, the new
// users pushed in place; the changed, removed and new ones go the usual way,
// and nothing of the old components stays behind in the kept listener.
TEST(InboundManager, ReloadKeepsEqualListenersOnTheNewComponents) {
  Fixture f;
  log::CaptureSink sink;
  const std::vector<InboundOpts> old_defs{http_def("HTTP-IN", 7001), ss_def("ss", 7002, {{"a", "1"}}),
                                          socks_def("SOCKS-IN", 7003), mixed_def("GONE", 7004)};
  const std::vector<InboundOpts> new_defs{http_def("HTTP-IN", 7001), ss_def("ss", 7002, {{"a", "1"}, {"b", "2"}}),
                                          socks_def("SOCKS-IN", 7013), mixed_def("NEW", 7005)};
  auto old_dispatcher = std::make_shared<CountingDispatcher>();
  auto new_dispatcher = std::make_shared<CountingDispatcher>();
  std::weak_ptr<const proxy::inbound::InboundDispatcher> old_weak = old_dispatcher;
  std::weak_ptr<const proxy::inbound::Authenticator> old_auth_weak;
  StopSignal new_run;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto old_auth = one_user("old-user");
    old_auth_weak = old_auth;
    auto running = InboundManager::create(executor, old_defs, std::move(old_dispatcher), std::move(old_auth),
                                          f.run_signal, fake_factories(f.record));
    co_await running->start_all_listeners();
    co_await settle();
    CO_ASSERT_EQ(f.record->built, 4);
    auto users = f.record->users;
    CO_ASSERT_TRUE(users);
    auto next = InboundManager::create(executor, new_defs, new_dispatcher, one_user("new-user"), new_run,
                                       fake_factories(f.record));

    sink.clear();
    EXPECT_EQ(co_await next->keep_listeners_of(*running), 2u);
    auto old_list = co_await running->get_listeners();
    CO_ASSERT_EQ(old_list.size(), 2u);
    EXPECT_EQ(old_list[0].name, "SOCKS-IN");
    // What the reload does next: stop the old set, start the rest.
    running->stop_all_listeners();
    co_await next->start_all_listeners();
    co_await settle();
    running.reset();
    EXPECT_EQ(count_lines(sink, "Inbound handler SOCKS-IN is closed"), 1u);
    EXPECT_EQ(count_lines(sink, "Inbound handler GONE is closed"), 1u);
    EXPECT_FALSE(sink.contains("Inbound handler HTTP-IN is closed"));
    EXPECT_FALSE(sink.contains("HTTP-IN TCP listening at: 127.0.0.1:7001"));
    EXPECT_TRUE(sink.contains("SOCKS-IN TCP listening at: 127.0.0.1:7013"));
    EXPECT_TRUE(sink.contains("inbound ss: user list updated in place (2 users)"));

    EXPECT_EQ(f.record->built, 6);  // SOCKS-IN on its new port and NEW
    EXPECT_EQ(f.record->alive, 4);  // HTTP-IN, ss, SOCKS-IN, NEW
    auto list = co_await next->get_listeners();
    CO_ASSERT_EQ(list.size(), 4u);
    for (const auto& l : list) EXPECT_TRUE(l.active) << l.name;
    EXPECT_EQ(users->get().size(), 2u);

    // The kept handler's connections go to the new components, and the old
    // ones are gone although the handler still runs.
    auto dispatcher = f.record->given.at("HTTP-IN").first.lock();
    auto authenticator = f.record->given.at("HTTP-IN").second.lock();
    CO_ASSERT_TRUE(dispatcher && authenticator);
    session::Session probe;  // named: no temporary inside co_await (GCC 12)
    co_await dispatcher->dispatch_stream(std::move(probe), nullptr);
    EXPECT_EQ(new_dispatcher->streams, 1);
    EXPECT_TRUE(authenticator->authenticate("new-user", "pw"));
    EXPECT_FALSE(authenticator->authenticate("old-user", "pw"));
    EXPECT_TRUE(old_weak.expired());
    EXPECT_TRUE(old_auth_weak.expired());

    // The kept ones stop with the new manager.
    sink.clear();
    next->stop_all_listeners();
    co_await settle();
    EXPECT_EQ(f.record->alive, 0);
  }());
  EXPECT_TRUE(sink.contains("Inbound handler HTTP-IN is closed"));
  EXPECT_TRUE(sink.contains("Inbound handler ss is closed"));
}

TEST(InboundManager, ProviderTaskExitLine) {
  Fixture f;
  f.record->fail["bad"] = "boom";
  log::CaptureSink sink;
  const std::vector<InboundOpts> list{http_def("bad", 9100)};
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, kNone);
    co_await m->update_provider_listeners(kProv, list);
    co_await settle();
    EXPECT_FALSE((co_await m->get_listeners())[0].active);
  }());
  EXPECT_TRUE(sink.contains("Provider inbound bad exited"));
  EXPECT_FALSE(sink.contains("inbound listener died: bad (boom)"));
}

TEST(InboundManager, LoadsFileProvidersAndSkipsBadOnes) {
  Fixture f;
  const std::string path = temp_path("inbound_provider_ok.yaml");
  {
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("other: 1\nlisteners:\n  - name: prov-http\n    type: http\n    port: 9200\n    listen: 127.0.0.1\n",
               out);
    std::fclose(out);
  }
  std::map<std::string, config::InboundProviderDef> defs;
  defs["good"] = config::InboundFileProvider{path, std::nullopt};
  defs["missing"] = config::InboundFileProvider{temp_path("no_such_provider.yaml"), std::nullopt};
  defs["remote"] = config::InboundHttpProvider{"https://example.invalid/list.yaml", 0, "x.yaml"};
  defs["badurl"] = config::InboundHttpProvider{"not a url", 0, "x.yaml"};
  const InboundEndpoint expected{"prov-http", "http", 9200, true};
  const std::vector<std::string> good{"good"};
  log::CaptureSink sink;
  run([&]() -> asio::awaitable<void> {
    auto m = co_await make_manager(f, kNone);
    co_await m->load_inbound_providers(defs);
    co_await settle();
    EXPECT_EQ(co_await m->provider_names(), good);
    auto list = co_await m->get_listeners();
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], expected);
    m->stop_all_listeners();
    co_await settle();
  }());
  EXPECT_TRUE(sink.contains("inbound provider 'good' initialised (1 listeners)"));
  EXPECT_TRUE(sink.contains("Provider inbound prov-http closed"));
  bool init_failed = false, create_failed = false, bad_url = false;
  for (const auto& e : sink.events()) {
    auto has_field = [&](std::string_view value) {
      return std::any_of(e.fields.begin(), e.fields.end(),
                         [&](const log::Field& fl) { return fl.key == "provider" && fl.value == value; });
    };
    if (e.message.starts_with("inbound provider init failed: failed to read ") && has_field("missing"))
      init_failed = true;
    if (e.message.starts_with("failed to create inbound provider: ") && has_field("remote")) create_failed = true;
    if (e.message.starts_with("invalid inbound provider URL: ") && has_field("badurl")) bad_url = true;
  }
  std::remove(path.c_str());
  EXPECT_TRUE(init_failed);
  EXPECT_TRUE(create_failed);
  EXPECT_TRUE(bad_url);
}

TEST(InboundProviderDocument, Reading) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // none: an error starting with `error`
    std::string error;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"listeners: null\n", 0, ""},
      {"payload: []\n", 0, ""},
      {"listeners:\n  - {name: a, type: socks, port: 1, listen: 127.0.0.1}\n"
       "  - {name: b, type: mixed, port: 2, listen: '::1'}\n",
       2, ""},
      {"listeners: 3\n", std::nullopt, "inbound provider p parse error: "},
      {"listeners:\n  - 3\n", std::nullopt, "inbound provider p parse error: "},
      {"listeners:\n  - {type: socks, port: 1}\n", std::nullopt,
       "inbound provider p parse error: invalid config: missing field `name` in inbound listener"},
      {"listeners: [\n", std::nullopt, "inbound provider p parse error: "},
      {"listeners: []\nlisteners: []\n", std::nullopt, "inbound provider p parse error: duplicate"},
  };
  for (const auto& c : cases) {
    auto r = parse_inbound_provider_document("p", c.text);
    if (c.count) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->size(), *c.count) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << ": " << r.error();
    }
  }
}

TEST(StopSignal, ChildFollowsParent) {
  StopSignal parent;
  auto child = parent.child();
  auto grandchild = child.child();
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  auto late = StopSignal();
  late.cancel();
  EXPECT_TRUE(late.child().is_cancelled());

  // A moved child follows its new parent only.
  StopSignal first;
  StopSignal second;
  auto moved = first.child();
  moved.move_under(second);
  first.cancel();
  EXPECT_FALSE(moved.is_cancelled());
  second.cancel();
  EXPECT_TRUE(moved.is_cancelled());
  auto under_cancelled = StopSignal();
  under_cancelled.move_under(late);
  EXPECT_TRUE(under_cancelled.is_cancelled());
}

}  // namespace
}  // namespace vexo::engine::inbound

namespace vexo::engine::inbound {
namespace {

TEST(FileInboundProvider, InitialiseAndRefreshCallBack) {
  const std::string path = temp_path("inbound_provider_refresh.yaml");
  auto write = [&](const char* text) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text, out);
    std::fclose(out);
  };
  write("listeners:\n  - {name: a, type: http, port: 1, listen: 127.0.0.1}\n");
  std::vector<std::size_t> delivered;
  ProviderUpdateCallback callback = [&](std::vector<InboundOpts> list) -> asio::awaitable<void> {
    delivered.push_back(list.size());
    co_return;
  };
  auto provider = create_inbound_provider("p", InboundFileSource{path}, InboundProviderSettings{}, callback);
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->name(), "p");
  auto first = run((*provider)->initialize());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  // An unchanged file hands nothing on; a changed one its new list.
  EXPECT_EQ(run((*provider)->refresh()).value_or(99), 1u);
  write(
      "listeners:\n  - {name: a, type: http, port: 1, listen: 127.0.0.1}\n"
      "  - {name: b, type: socks, port: 2, listen: 127.0.0.1}\n");
  EXPECT_EQ(run((*provider)->refresh()).value_or(99), 2u);
  write("listeners: [oops\n");
  auto broken = run((*provider)->refresh());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("inbound provider p parse error: ")) << broken.error();
  EXPECT_EQ(delivered, (std::vector<std::size_t>{1, 2}));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vexo::engine::inbound
