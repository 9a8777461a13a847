// Start-up and the three call paths against stand-ins of the core library
// (testing/fake_core.cpp) whose answers each test scripts.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/bridge/bridge_api_table.generated.hpp"
#include "app/bridge/core_bridge.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"

namespace vexo::app::bridge {
namespace {

using testing::hex;
using testing::wait;

const std::filesystem::path kGoodDir = VEXO_FAKE_CORE_GOOD_DIR;
const std::filesystem::path kWrongHashDir = VEXO_FAKE_CORE_WRONG_HASH_DIR;
const std::filesystem::path kNoHashDir = VEXO_FAKE_CORE_NO_HASH_DIR;

std::filesystem::path library_in(const std::filesystem::path& dir) { return dir / kCoreLibraryFileName; }

// The scripting side of the good stand-in (the same loaded copy the bridge
// opens: dlopen hands out one object per file).
struct FakeCore {
  // A failed load leaves the handle and every function pointer null. SetUp asserts on the handle
  // before anything is called through them.
  FakeCore() {
    handle = dlopen(library_in(kGoodDir).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    find("fake_reset", reset);
    find("fake_set_reply", set_reply_raw);
    find("fake_add_stream_message", add_stream_raw);
    find("fake_set_reply_first", set_reply_first);
    find("fake_last_args", last_args_raw);
    find("fake_dispatches", dispatches);
    find("fake_set_handle_count", set_handle_count);
    find("fake_handle_count", handle_count);
    find("fake_live_buffers", live_buffers);
    find("fake_refused_posts", refused_posts);
    find("fake_posting_registered", posting_registered);
  }
  template <class F>
  void find(const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
  }
  void reply(std::int32_t id, const Bytes& b) { set_reply_raw(id, b.data(), static_cast<std::int32_t>(b.size())); }
  void stream(std::int32_t id, const Bytes& b) { add_stream_raw(id, b.data(), static_cast<std::int32_t>(b.size())); }
  Bytes args(std::int32_t id) {
    Bytes out(4096);
    const std::int32_t n = last_args_raw(id, out.data(), static_cast<std::int32_t>(out.size()));
    // The marker keeps a call that was never made apart from one made without arguments, which
    // gives an empty result.
    if (n < 0) return {0xde, 0xad};  // never called
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*set_reply_raw)(std::int32_t, const std::uint8_t*, std::int32_t) = nullptr;
  void (*add_stream_raw)(std::int32_t, const std::uint8_t*, std::int32_t) = nullptr;
  void (*set_reply_first)(bool) = nullptr;
  std::int32_t (*last_args_raw)(std::int32_t, std::uint8_t*, std::int32_t) = nullptr;
  std::int32_t (*dispatches)(std::int32_t) = nullptr;
  void (*set_handle_count)(std::uint64_t, std::int32_t) = nullptr;
  std::int32_t (*handle_count)(std::uint64_t) = nullptr;
  // Compared with an earlier reading rather than with zero, so a test measures only what its own
  // calls leave behind.
  long (*live_buffers)() = nullptr;
  long (*refused_posts)() = nullptr;
  bool (*posting_registered)() = nullptr;
};

// Loaded at first use and never closed, so all tests script one shared state. That is why the
// fixture resets it before each test.
FakeCore& fake() {
  static FakeCore f;
  return f;
}

// Runs the wait first because the error is known only once the future has settled. A success
// yields a null pointer, which the text helpers below turn into "<no error>".
template <class T>
std::exception_ptr error_of(const Future<T>& f) {
  EXPECT_TRUE(wait(f));
  return f.error();
}

std::string describe(std::exception_ptr error) {
  // std::rethrow_exception must not be given a null pointer, so success is answered before it.
  if (!error) return "<no error>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<not an exception>";
}

// Gives the message only if the error has the expected type E. Any other standard exception gets
// the "<other error>" prefix, so comparing the text checks the type as well.
template <class E>
std::string thrown_text(std::exception_ptr error) {
  if (!error) return "<no error>";
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error> ") + e.what();
  }
  return "<not an exception>";
}

class FakeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object has to exist before a bridge starts: start() connects to aboutToQuit
    // only if it finds an instance, and without that the quit tests would run no step.
    testing::qt_app();
    // Has to be a fatal check, because reset is a null pointer when the library did not load.
    ASSERT_NE(fake().handle, nullptr) << dlerror();
    fake().reset();
  }
  // A bridge over the good stand-in, started.
  static std::unique_ptr<CoreBridge> started_bridge() {
    // Naming a candidate keeps the bridge from searching this program's own places for a library.
    auto bridge = std::make_unique<CoreBridge>(CoreBridgeOptions{{library_in(kGoodDir)}});
    auto init = bridge->init();
    // The fatal ASSERT macros need a function returning void, so a helper that returns the bridge
    // can only use EXPECT.
    EXPECT_TRUE(wait(init));
    EXPECT_FALSE(init.failed()) << describe(init.error());
    return bridge;
  }
};

// The wrappers of the start-up, tunnel, settings, live network, tunnel test,
// server recovery, redaction and check functions all compile: taking their
// addresses instantiates them.
TEST(Wrappers, OfEveryFunctionWhoseTypesExist) {
  // Taking an address forces the return type of each wrapper and the codecs in its body to
  // compile, including those of wrappers that no test calls.
  const auto core_api = std::tuple{&CoreApi::initApp,
                                   &CoreApi::initState,
                                   &CoreApi::getAppState,
                                   &CoreApi::initLoggingClient,
                                   &CoreApi::setLogLevel,
                                   &CoreApi::panicLogPath,
                                   &CoreApi::checkAdmin,
                                   &CoreApi::relaunchAsAdminNow,
                                   &CoreApi::connectViaClash,
                                   &CoreApi::connectViaClashPassthrough,
                                   &CoreApi::connectWithRouting,
                                   &CoreApi::connectCorporateOnly,
                                   &CoreApi::takeRoutingGaps,
                                   &CoreApi::resetDefaultDns,
                                   &CoreApi::setActivePreset,
                                   &CoreApi::setAllowLanMode,
                                   &CoreApi::setAutoConnectOnLaunch,
                                   &CoreApi::setDefaultDns,
                                   &CoreApi::setDnsContext,
                                   &CoreApi::setExperimentAiViaComss,
                                   &CoreApi::setExperimentAutoSelect,
                                   &CoreApi::setExperimentCorporateConnections,
                                   &CoreApi::setLastActiveZaviraId,
                                   &CoreApi::setMixedPort,
                                   &CoreApi::setReachProbe,
                                   &CoreApi::setReconnectOnNetworkChange,
                                   &CoreApi::setRoutingEnabled,
                                   &CoreApi::setSystemProxyBypass,
                                   &CoreApi::setSystemProxyMode,
                                   &CoreApi::setTunEnabled,
                                   &CoreApi::applySystemProxyBypassLive,
                                   &CoreApi::applySystemProxyLive,
                                   &CoreApi::getKillSwitchState,
                                   &CoreApi::initKillSwitchRecovery,
                                   &CoreApi::lanProxyFirewallStatus,
                                   &CoreApi::ruleProviderLoadFailures,
                                   &CoreApi::setKillSwitchEnabled,
                                   &CoreApi::setLanProxy,
                                   &CoreApi::noteReachCheck,
                                   &CoreApi::reachDefaults,
                                   &CoreApi::recoveryAdmitMs,
                                   &CoreApi::recoveryMayReconnect,
                                   &CoreApi::recoveryNextRepeatMs,
                                   &CoreApi::recoveryNoteStart,
                                   &CoreApi::recoveryRan,
                                   &CoreApi::recoverySameAutoGroup,
                                   &CoreApi::recoverySameProxy,
                                   &CoreApi::extractConnectionShape,
                                   &CoreApi::extractRedactionTargets,
                                   &CoreApi::proxyEndpointKey,
                                   &CoreApi::parseProtocolUrl,
                                   &CoreApi::parseTelegramProxyLink,
                                   &CoreApi::parseWgConf,
                                   &CoreApi::validateClashYaml,
                                   &CoreApi::countProxiesInYaml,
                                   &CoreApi::testSubscriptionDelaysStream,
                                   &CoreApi::directDnsStatus,
                                   &CoreApi::geoLoadDb};
  const auto handle = std::tuple{&ZaviraHandle::backendKind,     &ZaviraHandle::disconnect,
                                 &ZaviraHandle::events,          &ZaviraHandle::downloadCheck,
                                 &ZaviraHandle::reachVerdict,    &ZaviraHandle::testConnection,
                                 &ZaviraHandle::selectProxy,     &ZaviraHandle::testProxyDelay,
                                 &ZaviraHandle::testMemberDelay, &ZaviraHandle::testSubscriptionDelays};
  // 58 wrappers on the api and 10 on the handle make 68. Adding a wrapper to a tuple means raising
  // this number too.
  static_assert(std::tuple_size_v<decltype(core_api)> + std::tuple_size_v<decltype(handle)> == 68);
  // The work is done by the compiler; at run time there is nothing left to check.
  SUCCEED();
}

TEST_F(FakeCoreTest, StartsAndRunsInitAppLast) {
  CoreBridge bridge({{library_in(kGoodDir)}});
  EXPECT_FALSE(bridge.started());
  auto init = bridge.init();
  // init() stores the session before it calls initApp and then suspends on the answer, so the
  // bridge counts as started while that future is still pending.
  EXPECT_TRUE(bridge.started());  // before init_app answers
  ASSERT_TRUE(wait(init));
  EXPECT_FALSE(init.failed()) << describe(init.error());
  EXPECT_EQ(fake().dispatches(id::init_app), 1);
  // An empty message, as opposed to the de ad marker, shows that init_app was dispatched and
  // carried no arguments.
  EXPECT_EQ(fake().args(id::init_app), Bytes{});
  EXPECT_TRUE(fake().posting_registered());
  bridge.shutdown();
  EXPECT_FALSE(fake().posting_registered());
}

// The quit: a quit step's call still gets the core's answer and only then
// the posting stops (a step cut off there waits out its limit); a step that
// throws or whose handle is gone leaves the posting stopped all the same.
TEST_F(FakeCoreTest, TheQuitRunsTheStepWhileItsHandleLivesThenStopsThePosting) {
  enum class Step { answered, throws, released };
  struct Case {
    const char* name;
    Step step;
    // Whether the step is expected to be called at all; the throwing step is called, the released
    // one is not.
    bool runs;
  };
  for (const Case& c : {Case{"a call answered", Step::answered, true}, Case{"a throw", Step::throws, true},
                        Case{"its handle gone", Step::released, false}}) {
    SCOPED_TRACE(c.name);
    // Clears the script and counters of the previous round. The bridge is also made anew, because
    // a quit has stopped the posting of the last one.
    fake().reset();
    auto bridge = started_bridge();
    // 00 marks success and 01 is the bool true.
    fake().reply(id::check_admin, hex("00 01"));
    // Kept outside the step so that the answer can be examined after the event loop has ended.
    std::optional<Future<bool>> asked;
    bool ran = false;
    bool postingInStep = false;
    // The step's kind is captured by value and the rest by reference. The referenced locals
    // outlive the call, since the quit runs inside exec() below.
    auto handle = bridge->setQuitStep([&, step = c.step]() -> Future<void> {
      ran = true;
      postingInStep = fake().posting_registered();
      if (step == Step::throws) throw std::runtime_error("step failed");
      asked = bridge->api().checkAdmin();
      Promise<void> done;
      // Settles the step's future as soon as the core has answered, with a value or an error,
      // which lets the bridge's inner loop end and the posting stop.
      asked->then([done](const Future<bool>&) mutable { done.set_value(); });
      // As the exit's own limit does: a refused answer fails the case, not hangs it.
      QTimer::singleShot(5000, [done]() mutable { done.set_value(); });
      return done.future();
    });
    EXPECT_TRUE(bridge->hasQuitStep());
    // The bridge keeps only a weak pointer, so dropping this handle destroys the step.
    if (c.step == Step::released) handle.reset();
    EXPECT_EQ(bridge->hasQuitStep(), c.runs);
    // Queued with a zero timer because a quit requested before exec() has begun would have no loop
    // to end.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    // aboutToQuit is emitted before exec() returns, and the bridge's handler blocks until the step
    // has settled. All checks below therefore see the finished quit.
    testing::qt_app().exec();
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(postingInStep, c.runs);
    if (c.step == Step::answered) {
      ASSERT_TRUE(asked.has_value());
      // Checked without another wait: the answer has to have arrived during the quit itself.
      ASSERT_TRUE(asked->ready());
      EXPECT_TRUE(asked->get());
    }
    // A refused post would mean that the core answered after its callback had been taken back,
    // that is, that the posting stopped too early.
    EXPECT_EQ(fake().refused_posts(), 0);
    EXPECT_FALSE(fake().posting_registered());
    // quit() swaps the stored pointer for an empty one before running the step, so this holds even
    // in the rounds where the owner's handle is still alive.
    EXPECT_FALSE(bridge->hasQuitStep());  // a second quit runs it no more
  }
}

// The bridge goes before the step's owner: a later quit of the Qt loop
// reaches no gone bridge and runs no step.
TEST_F(FakeCoreTest, AStepsHandleOutlivesItsBridge) {
  bool ran = false;
  // Declared outside the inner block so that the step is still alive when the bridge is destroyed.
  std::shared_ptr<const CoreBridge::QuitStep> handle;
  {
    auto bridge = started_bridge();
    handle = bridge->setQuitStep([&ran] {
      ran = true;
      Promise<void> done;
      done.set_value();
      return done.future();
    });
  }
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  // The bridge's destructor disconnects its quit handler, which captured the bridge by address. If
  // it stayed connected, this quit would call into a destroyed object.
  testing::qt_app().exec();
  EXPECT_FALSE(ran);
}

TEST_F(FakeCoreTest, RefusesALibraryOfAnotherDefinition) {
  CoreBridge bridge({{library_in(kWrongHashDir)}});
  const std::string text = thrown_text<StateError>(error_of(bridge.init()));
  // XOR with a nonzero value always changes the number, so the two hashes differ whatever the
  // current content hash is.
  EXPECT_EQ(text, content_hash_mismatch_text(kApiContentHash, kApiContentHash ^ 0x5a5a));
  EXPECT_NE(text.find(std::to_string(kApiContentHash)), std::string::npos) << text;
  // The comparison above builds its expected text with the function that made the message, so it
  // would not notice a changed wording. These fragments are spelled out to pin it.
  for (const char* part : {"out of sync", "hot restart", "sanity check"}) {
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  EXPECT_FALSE(bridge.started());
  // The exception comes straight from the call and not through a future, because the started state
  // is checked before anything is sent.
  EXPECT_THROW(bridge.api().getAppState(), StateError);
  // Not started: a later init runs every step again, and is refused again.
  EXPECT_EQ(thrown_text<StateError>(error_of(bridge.init())), text);
}

TEST_F(FakeCoreTest, AMissingHashExportNamesTheLibrary) {
  CoreBridge bridge({{library_in(kNoHashDir)}});
  // The message is made of three parts, checked in turn: the failed lookup itself, the hint about
  // a wrongly loaded library, and the description naming the path that was opened.
  const std::string text = thrown_text<LibraryError>(error_of(bridge.init()));
  EXPECT_NE(text.find("Failed to lookup symbol 'get_content_hash'"), std::string::npos) << text;
  EXPECT_NE(text.find("This is often because the core library is not loaded correctly"), std::string::npos) << text;
  EXPECT_NE(text.find("Debug information of the external library: by open(" + library_in(kNoHashDir).string() + ")"),
            std::string::npos)
      << text;
  EXPECT_FALSE(bridge.started());
}

TEST_F(FakeCoreTest, WrappersBeforeInitThrowAndSendNothing) {
  CoreBridge bridge({{library_in(kGoodDir)}});
  const CoreApi& api = bridge.api();
  // Written as try and catch because the message is checked too; FAIL() reports the case where
  // nothing is thrown.
  try {
    api.setMixedPort(7890);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("not been initialized"), std::string::npos) << e.what();
  }
  // One wrapper of each call path is tried: the asynchronous one above, then this synchronous one
  // and the stream below.
  EXPECT_THROW(api.recoverySameProxy("a", "b"), StateError);
  EXPECT_THROW(api.initLoggingClient(LogLevel::info), StateError);
  // The counts were cleared in SetUp, so zero means that none of the three wrappers reached the
  // dispatcher.
  EXPECT_EQ(fake().dispatches(id::set_mixed_port), 0);
  EXPECT_EQ(fake().dispatches(id::recovery_same_proxy), 0);
  EXPECT_EQ(fake().dispatches(id::init_logging_client), 0);
}

TEST_F(FakeCoreTest, ASecondInitFailsAndLeavesTheFirst) {
  auto bridge = started_bridge();
  // The exception leaves start() before its result is assigned, so the first session stays in
  // place. The calls below show that it still works.
  EXPECT_NE(thrown_text<StateError>(error_of(bridge->init())).find("must not be called twice"), std::string::npos);
  EXPECT_EQ(fake().dispatches(id::init_app), 1);
  auto call = bridge->api().setMixedPort(1080);
  ASSERT_TRUE(wait(call));
  EXPECT_FALSE(call.failed());
  // 1080 is 0x0438, sent as two bytes with the low one first.
  EXPECT_EQ(fake().args(id::set_mixed_port), hex("38 04"));
}

TEST_F(FakeCoreTest, AFailedInitAppLeavesTheBridgeStarted) {
  // 03 marks a panic; a four-byte length of 4 and the text "down" follow.
  fake().reply(id::init_app, hex("03 04 00 00 00 64 6f 77 6e"));
  CoreBridge bridge({{library_in(kGoodDir)}});
  EXPECT_EQ(thrown_text<PanicError>(error_of(bridge.init())), "down");
  EXPECT_TRUE(bridge.started());
  // A later call is still answered, so the failed init_app has not ended the posting.
  EXPECT_TRUE(wait(bridge.api().setTunEnabled(true)));
}

// The argument message of each call, in the order of the call table.
TEST_F(FakeCoreTest, ArgumentMessages) {
  auto bridge = started_bridge();
  const CoreApi& api = bridge->api();
  // Each row makes one call and gives the exact bytes expected. Integers are little-endian,
  // strings and lists start with a four-byte length, and an optional starts with 01 or 00. The
  // preset "p1" thus becomes 01, 02 00 00 00, 70 31, while no preset is the single byte 00.
  const struct {
    const char* what;
    std::int32_t id;
    std::function<Future<void>()> call;
    Bytes expected;
  } cases[] = {
      {"preset p1", id::set_active_preset, [&] { return api.setActivePreset("p1"); }, hex("01 02 00 00 00 70 31")},
      {"no preset", id::set_active_preset, [&] { return api.setActivePreset(std::nullopt); }, hex("00")},
      {"no arguments", id::apply_system_proxy_bypass_live, [&] { return api.applySystemProxyBypassLive(); }, {}},
      {"lan proxy", id::set_lan_proxy,
       [&] {
         // The mode takes four bytes, 01 marks the login as present, and "u" and "p" follow, each
         // after a length of 1.
         return api.setLanProxy(LanProxyMode::auto_, LanProxyAuth{"u", "p"});
       },
       hex("01 00 00 00 01 01 00 00 00 75 01 00 00 00 70")},
      {"bypass", id::set_system_proxy_bypass, [&] { return api.setSystemProxyBypass("x", true); },
       hex("01 00 00 00 78 01")},
      {"dns", id::set_default_dns, [&] { return api.setDefaultDns({"1.1.1.1"}, {}, DirectMode::custom); },
       hex("01 00 00 00 07 00 00 00 31 2e 31 2e 31 2e 31 00 00 00 00 01 00 00 00")},
      {"reach", id::set_reach_probe,
       [&] {
         // In field order: an empty list as four zero bytes, a list of one string "d", 00 for the
         // missing optional and 01 for true.
         return api.setReachProbe(ReachProbe{{}, {"d"}, std::nullopt, true});
       },
       hex("00 00 00 00 01 00 00 00 01 00 00 00 64 00 01")},
      {"reach check", id::note_reach_check, [&] { return api.noteReachCheck(true, false); }, hex("01 01 00")},
  };
  for (const auto& c : cases) {
    auto f = c.call();
    ASSERT_TRUE(wait(f)) << c.what;
    EXPECT_FALSE(f.failed()) << c.what;
    // Two rows share the id of setActivePreset, so the bytes are compared before the next row
    // overwrites them.
    EXPECT_EQ(fake().args(c.id), c.expected) << c.what;
  }
  // The connect with routing: the text, then the input, then the bool.
  fake().reply(id::ZaviraHandle_connect_with_routing, hex("00 09 00 00 00 00 00 00 00 70 00 00 00"));
  // The returned handle gives back one reference when it goes, so the count starts with the one
  // that the reply carries.
  fake().set_handle_count(9, 1);
  auto connect = api.connectWithRouting("p", ConnectZaviraInput{ConnectZaviraInput::ClashYaml{"y"}}, true);
  ASSERT_TRUE(wait(connect));
  EXPECT_EQ(connect.get().address(), 9u);
  EXPECT_EQ(connect.get().size_hint(), 112);
  // The text "p" comes first, then 01 00 00 00 for the chosen alternative of the input with its
  // string "y", and last 01 for the bool.
  EXPECT_EQ(fake().args(id::ZaviraHandle_connect_with_routing), hex("01 00 00 00 70 01 00 00 00 01 00 00 00 79 01"));
}

TEST_F(FakeCoreTest, RepliesAsCallersSeeThem) {
  auto bridge = started_bridge();
  const CoreApi& api = bridge->api();

  // After the success byte come 01 for true and two four-byte enum values, 2 and 1.
  fake().reply(id::get_kill_switch_state, hex("00 01 02 00 00 00 01 00 00 00"));
  auto state = api.getKillSwitchState();
  ASSERT_TRUE(wait(state));
  EXPECT_EQ(state.get(), (KillSwitchState{true, AllowLanMode::auto_, NetworkProfile::private_}));

  // An error reply: 01, then the error's number 0x1a as four bytes, then its string "tun", which
  // appears in parentheses at the end of the message.
  fake().reply(id::set_kill_switch_enabled, hex("01 1a 00 00 00 03 00 00 00 74 75 6e"));
  EXPECT_EQ(thrown_text<WgErrorException>(error_of(api.setKillSwitchEnabled(true))),
            "kill switch requires a TUN-mode connection (tun)");

  fake().reply(id::get_app_state, hex("03 01 00 00 00 21"));
  EXPECT_EQ(thrown_text<PanicError>(error_of(api.getAppState())), "!");

  // No error type; the reply's bytes (here "10.0.0.1") stay out of the text.
  fake().reply(id::direct_dns_status, hex("01 08 00 00 00 31 30 2e 30 2e 30 2e 31"));
  // The reply is 1 + 4 + 8 = 13 bytes. The text may give that size but not the content, neither as
  // characters nor as hex digits, hence the two searches that must find nothing.
  const std::string undecoded = thrown_text<NoErrorDecoderError>(error_of(api.directDnsStatus()));
  EXPECT_NE(undecoded.find("without an error decoder"), std::string::npos) << undecoded;
  EXPECT_NE(undecoded.find("13 bytes"), std::string::npos) << undecoded;
  EXPECT_EQ(undecoded.find("31302e"), std::string::npos) << undecoded;
  EXPECT_EQ(undecoded.find("10.0.0.1"), std::string::npos) << undecoded;

  // 02 ends a stream. As the answer to an ordinary call it reaches the caller as an EndOfStream
  // error.
  fake().reply(id::lan_proxy_firewall_status, hex("02"));
  EXPECT_EQ(thrown_text<EndOfStream>(error_of(api.lanProxyFirewallStatus())), "end of stream");

  fake().reply(id::get_app_state, hex("07"));
  EXPECT_EQ(thrown_text<UnsupportedMessageError>(error_of(api.getAppState())), "Unsupported message (action=7)");

  fake().reply(id::take_routing_gaps, hex("00 01 00 00"));  // ends inside the record
  EXPECT_NE(thrown_text<RangeError>(error_of(api.takeRoutingGaps())), "<no error>");

  // The same leading 01 as above, but this function's error type is plain text, so a length of 3
  // and "bad" follow with no error number.
  fake().reply(id::geo_load_db, hex("01 03 00 00 00 62 61 64"));  // a text error
  EXPECT_EQ(thrown_text<TextError>(error_of(api.geoLoadDb(hex("00 01")))), "bad");
  // Raw bytes are sent like a string: the length 2 in four bytes, then 00 01.
  EXPECT_EQ(fake().args(id::geo_load_db), hex("02 00 00 00 00 01"));
}

TEST_F(FakeCoreTest, SeveralCallsOutstandingEachGetsItsOwnReply) {
  auto bridge = started_bridge();
  const CoreApi& api = bridge->api();
  // An optional string that is present: 01, the length 1, then "a".
  fake().reply(id::auto_last_good, hex("00 01 01 00 00 00 61"));
  fake().reply(id::check_admin, hex("00 01"));
  // All three calls are sent before the loop runs. Each opened its own one-shot port, so the
  // answers cannot be mixed up, even though their types differ.
  auto first = api.autoLastGood("k");
  auto second = api.checkAdmin();
  auto third = api.countProxiesInYaml("proxies: []");
  ASSERT_TRUE(wait(first) && wait(second) && wait(third));
  EXPECT_EQ(first.get(), std::optional<std::string>("a"));
  EXPECT_TRUE(second.get());
  EXPECT_THROW(third.get(), RangeError);  // the default reply 00 holds no u64
}

TEST_F(FakeCoreTest, SynchronousCallsReleaseTheirReply) {
  auto bridge = started_bridge();
  const CoreApi& api = bridge->api();
  // Taken after the start-up, so that anything the start left allocated does not count here.
  const long before = fake().live_buffers();
  fake().reply(id::recovery_same_proxy, hex("00 01"));
  EXPECT_TRUE(api.recoverySameProxy("a", "b"));
  EXPECT_EQ(fake().args(id::recovery_same_proxy), hex("01 00 00 00 61 01 00 00 00 62"));
  fake().reply(id::recovery_same_proxy, hex("00"));  // no bool: fails to decode
  // The decoding error is thrown by the call itself. The guard object in sync_call frees the reply
  // while that exception unwinds.
  EXPECT_THROW(api.recoverySameProxy("a", "b"), RangeError);
  fake().reply(id::panic_log_path, hex("01 00"));  // an error reply of a function without an error type
  EXPECT_THROW(api.panicLogPath(), NoErrorDecoderError);
  // Covers one success and two failures at once; a reply kept on either error path would raise the
  // count.
  EXPECT_EQ(fake().live_buffers(), before);
  // 01 marks the value as present, and e8 03 00 00 is 0x3e8, which is 1000.
  fake().reply(id::recovery_next_repeat_ms, hex("00 01 e8 03 00 00"));
  EXPECT_EQ(api.recoveryNextRepeatMs("k"), std::optional<std::uint32_t>(1000));
  EXPECT_EQ(fake().live_buffers(), before);
}

TEST_F(FakeCoreTest, HandleReferences) {
  auto bridge = started_bridge();
  fake().reply(id::ZaviraHandle_connect_via_clash, hex("00 07 00 00 00 00 00 00 00 70 00 00 00"));
  fake().set_handle_count(7, 1);  // the reference the reply carries
  auto connect = bridge->api().connectViaClash(ClashConnectInput{"yaml"});
  ASSERT_TRUE(wait(connect));
  {
    const ZaviraHandle handle = connect.get();
    const ZaviraHandle copy = handle;  // copies share the one reference
    EXPECT_EQ(fake().handle_count(7), 1);
    // Each call that passes the handle adds one reference for the core.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait(copy.selectProxy("G", "a")));
    EXPECT_EQ(fake().handle_count(7), 4);
    // The handle comes first, as its address in eight bytes, followed by the two strings.
    EXPECT_EQ(fake().args(id::ZaviraHandle_select_proxy), hex("07 00 00 00 00 00 00 00 01 00 00 00 47 01 00 00 00 61"));
    fake().reply(id::ZaviraHandle_backend_kind, hex("00 02 00 00 00"));
    // A synchronous call adds a reference for its handle argument too, which takes the count from
    // 4 to 5.
    EXPECT_EQ(handle.backendKind(), ZaviraBackendKind::proxyViaClashRouting);
    EXPECT_EQ(fake().handle_count(7), 5);
    // The settled future holds a copy of the handle. Without replacing it, the last owner would
    // outlive this block and the count below would still be 5.
    connect = Promise<ZaviraHandle>().future();  // the future's copy goes too
  }
  // The last owner gone: the reply's reference is given back, once.
  EXPECT_EQ(fake().handle_count(7), 4);
}

TEST_F(FakeCoreTest, StreamItemsThenItsEnd) {
  auto bridge = started_bridge();
  // Two items, "a" and "b", each after a 00 byte, and then 02 as the end of the stream.
  fake().stream(id::init_logging_client, hex("00 01 00 00 00 61"));
  fake().stream(id::init_logging_client, hex("00 01 00 00 00 62"));
  fake().stream(id::init_logging_client, hex("02"));
  auto lines = bridge->api().initLoggingClient(LogLevel::debug);
  // The port of the sink travels as decimal text behind a four-byte length, together with four
  // bytes for the level. A two-digit port would make 4 + 2 + 4 = 10 bytes.
  EXPECT_EQ(fake().args(id::init_logging_client).size(), 4 + std::to_string(lines.channel().port()).size() + 4);
  // Delivers all messages while nobody listens yet; the comparison with "a" and "b" further down
  // shows that they were kept, in order.
  testing::run_pending();  // messages wait for the listener
  std::vector<std::string> got;
  bool ended = false;
  std::exception_ptr end_error;
  lines.listen([&](const std::string& line) { got.push_back(line); },
               [&](std::exception_ptr e) {
                 ended = true;
                 end_error = e;
               });
  ASSERT_TRUE(testing::run_until([&] { return ended; }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // A null error tells a normal end from a failure.
  EXPECT_EQ(end_error, nullptr);
  EXPECT_FALSE(bridge->session()->hub().is_open(lines.channel().port()));
  // A stream takes one listener in its life, even after it has ended.
  EXPECT_THROW(lines.listen([](const std::string&) {}), StateError);
}

// The subscribing call's own error (here a second subscriber to a tunnel's
// events: the core drops the sink, then answers with the error) ends the
// stream with that error, whichever of the two arrives first.
TEST_F(FakeCoreTest, TheSubscribingCallsErrorEndsTheStream) {
  auto bridge = started_bridge();
  fake().reply(id::ZaviraHandle_connect_via_clash, hex("00 05 00 00 00 00 00 00 00 70 00 00 00"));
  auto connect = bridge->api().connectViaClash(ClashConnectInput{"y"});
  ASSERT_TRUE(wait(connect));
  const ZaviraHandle handle = connect.get();
  for (const bool reply_first : {false, true}) {
    fake().reset();
    fake().set_reply_first(reply_first);
    // The sink only reports its end, while the reply on the next line carries error number 8. The
    // listener has to be given that error in both orders, so an end that arrives first must not be
    // passed on as a normal one.
    fake().stream(id::ZaviraHandle_events, hex("02"));
    fake().reply(id::ZaviraHandle_events, hex("01 08 00 00 00"));
    std::exception_ptr end_error;
    bool ended = false;
    int items = 0;
    auto events = handle.events();
    events.listen([&](const ZaviraEvent&) { ++items; },
                  [&](std::exception_ptr e) {
                    ended = true;
                    end_error = e;
                  });
    ASSERT_TRUE(testing::run_until([&] { return ended; })) << reply_first;
    EXPECT_EQ(items, 0);
    EXPECT_EQ(thrown_text<WgErrorException>(end_error), "events stream already subscribed") << reply_first;
  }
  // A panic of the subscribing call, with no sink ever made, ends it too.
  fake().reset();
  // No stream message is scripted here, so the answer on the one-shot port is all that can end the
  // stream.
  fake().reply(id::ZaviraHandle_events, hex("03 01 00 00 00 21"));
  std::exception_ptr end_error;
  auto events = handle.events();
  events.listen([](const ZaviraEvent&) {}, [&](std::exception_ptr e) { end_error = e; });
  ASSERT_TRUE(testing::run_until([&] { return end_error != nullptr; }));
  EXPECT_EQ(thrown_text<PanicError>(end_error), "!");
}

TEST_F(FakeCoreTest, AnItemErrorEndsTheStreamAndClosesItsPort) {
  auto bridge = started_bridge();
  // The item holds the string "a", a present number 0c 00 00 00, which is 12, and 00 for the
  // missing last field.
  fake().stream(id::test_subscription_delays_stream, hex("00 01 00 00 00 61 01 0c 00 00 00 00"));
  // An error in place of an item: 01, the length 4 and the text "boom".
  fake().stream(id::test_subscription_delays_stream, hex("01 04 00 00 00 62 6f 6f 6d"));
  fake().stream(id::test_subscription_delays_stream, hex("00 01 00 00 00 62 00 00"));  // after the end: refused
  auto delays = bridge->api().testSubscriptionDelaysStream({{"a", "link"}});
  std::vector<SubscriptionDelay> got;
  std::exception_ptr end_error;
  delays.listen([&](const SubscriptionDelay& d) { got.push_back(d); }, [&](std::exception_ptr e) { end_error = e; });
  ASSERT_TRUE(testing::run_until([&] { return end_error != nullptr; }));
  // Exactly one item: the message scripted after the error must not reach the listener.
  EXPECT_EQ(got, (std::vector<SubscriptionDelay>{{"a", 12, std::nullopt}}));
  EXPECT_EQ(thrown_text<TextError>(end_error), "boom");
  // The failing item closes the port just as a normal end does, so the hub keeps no handler for
  // the finished stream.
  EXPECT_FALSE(bridge->session()->hub().is_open(delays.channel().port()));
}

TEST_F(FakeCoreTest, ACancelledStreamDeliversNothingMore) {
  auto bridge = started_bridge();
  fake().stream(id::init_logging_client, hex("00 01 00 00 00 61"));
  fake().stream(id::init_logging_client, hex("02"));
  auto lines = bridge->api().initLoggingClient(LogLevel::info);
  bool called = false;
  // Both callbacks set the same flag, so an item and an end would each be noticed.
  auto subscription = lines.listen([&](const std::string&) { called = true; },
                                   [&](std::exception_ptr) { called = true; });
  // Cancelled before the loop has run, while the scripted messages are still undelivered. Running
  // the loop afterwards gives them their chance to arrive wrongly.
  subscription.cancel();
  testing::run_pending();
  EXPECT_FALSE(called);
  EXPECT_FALSE(bridge->session()->hub().is_open(lines.channel().port()));
}

TEST_F(FakeCoreTest, AStreamDroppedWithoutAListenerClosesItsPort) {
  auto bridge = started_bridge();
  // Copied out of the stream because the port number is needed after the stream is gone.
  std::int64_t port = 0;
  {
    auto lines = bridge->api().initLoggingClient(LogLevel::info);
    port = lines.channel().port();
    // Guards the last check: without it, a port that was never open would pass as closed.
    EXPECT_TRUE(bridge->session()->hub().is_open(port));
  }
  // The handler registered for the port shares the channel, so the channel's own lifetime would
  // not end here; dropping the stream has to close the port.
  EXPECT_FALSE(bridge->session()->hub().is_open(port));
}

}  // namespace
}  // namespace vexo::app::bridge
