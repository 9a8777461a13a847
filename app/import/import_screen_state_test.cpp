// The import screen's state on the scripted core: what each input shows,
// when the core is asked, and that one import adds one thing.
#include "app/import/import_screen_state.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/qr_image.hpp"
#include "app/import/import_notices.hpp"
#include "app/import/import_screen.hpp"
#include "app/import/import_screen_widgets.hpp"
#include "app/import/preview_cards.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "uikit/plugins/secure_storage.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::imports {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using namespace std::chrono_literals;
using testing::FakeCoreApi;
using testing::runUntil;

// Turns a future into its plain value by running the Qt loop until it is ready, so the coroutines
// behind it can go on meanwhile. A wait that gives up fails the test but does not stop it, as an
// ASSERT cannot be used in a function that returns a value. For Future<void> get() is not called:
// such a call is judged by the state it leaves.
template <class T>
T valueOf(bridge::Future<T> f) {
  EXPECT_TRUE(runUntil([&] { return f.ready(); }));
  if constexpr (!std::is_void_v<T>) return f.get();
}

// Builds the core's answer to a YAML check. DIRECT and REJECT are put in ahead of the proxies
// because the real list mixes them: validation({"a", "b"}) has four outbound names, and the screen
// has to count two servers, not four.
bridge::ClashYamlValidation validation(std::vector<std::string> proxies) {
  bridge::ClashYamlValidation v;
  v.outbound_names = {"DIRECT", "REJECT"};
  for (auto& p : proxies) v.outbound_names.push_back(p);
  v.rule_count = 2;
  return v;
}

bridge::FetchedSubscription fetchedWith(int servers) {
  bridge::FetchedSubscription f;
  for (int i = 0; i < servers; ++i) {
    const std::string n = std::to_string(i);
    f.entries.push_back({std::string("vless://s").append(n), std::string("s").append(n),
                         std::string("{name: s").append(n).append(", type: socks5, server: 127.0.0.1, port: 1}"), ""});
  }
  return f;
}

// Runs the state over real models and files in a temporary folder; the core, the secret storage,
// the clock and the ids are scripted. A test can therefore check both what is shown and what was
// stored, and time moves for the fixture's state when the test advances the clock.
class ImportScreenStateTest : public ::testing::Test {
 protected:
  ImportScreenStateTest() {
    testing::ensureQtApp();
    // The standing answer is "not a Telegram link", which lets an input go on to the other kinds.
    // A test that wants the Telegram outcome scripts its own answer over this one.
    core.answer(id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>());
    file = std::make_shared<SubscriptionsFile>([this] { return root() / "subscriptions.json"; }, secrets);
    SubscriptionsModelHost host;
    host.autoEntriesOn = [] { return false; };
    SubscriptionsModelOptions options;
    options.clock = clock;
    options.log = [](const std::string&) {};
    model = std::make_unique<SubscriptionsModel>(file, secrets, store, autoEntries, core.api(), host, options);
    deps.api = &core.api();
    deps.subscriptions = model.get();
    deps.zaviras = &zaviras;
    deps.clock = clock;
    deps.log = [this](const std::string& line) { logLines.push_back(line); };
    // Ids are counted, id-1, id-2 and so on, instead of random, so that runs are repeatable.
    deps.newId = [this] { return "id-" + std::to_string(++ids); };
    // The state takes its own copy of `deps`. A later change to the fixture's `deps` reaches no
    // existing state: a test that swaps a function there has to build the state again.
    state = std::make_unique<ImportScreenState>(deps);
  }
  // The fetch recorded with what it was given, answered through the core.
  void recordFetches() {
    deps.fetch = [this](std::string url, std::optional<std::string> ua, std::optional<bridge::DeviceIdentity> who) {
      // Recorded before the arguments are moved on: `ua` is copied and `who` looked at first.
      // After the call below both would be moved-from, and the record would say nothing reliable.
      fetches.push_back({ua, who.has_value()});
      return fetchAndClassify(core.api(), std::move(url), std::move(ua), std::move(who));
    };
    // Replaces the state made by the constructor, which still has the default fetch. Call
    // recordFetches() before the first input, since whatever the earlier state had recognised is
    // gone with it.
    state = std::make_unique<ImportScreenState>(deps);
  }

  fs::path root() const { return fs::path(dir.path().toStdString()); }
  // No message and an empty message both read as an empty string here, so a comparison with ""
  // means that the user sees no text.
  QString shown() const { return state->message().value_or(QString()); }

  // The order of the members matters. The folder comes first and so is removed last, after the
  // stores that write into it are gone; `store` precedes `zaviras` and `autoEntries`, whose
  // initialisers take it, and `model` precedes `state`, which keeps a raw pointer to it.
  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  FakeCoreApi core;
  tunnels::ZaviraStore store{[this] { return root() / "tunnels.json"; }, secrets};
  tunnels::ZaviraListModel zaviras{store, clock};
  tunnels::AutoEntries autoEntries{store, core.api(), tunnels::AutoEntriesHost{},
                                   tunnels::AutoEntriesOptions{.clock = clock, .log = [](const std::string&) {}}};
  std::shared_ptr<SubscriptionsFile> file;
  std::unique_ptr<SubscriptionsModel> model;
  ImportScreenDeps deps;
  std::unique_ptr<ImportScreenState> state;
  // One pair for each request: the User-Agent it was given, and whether a device identity went
  // with it.
  std::vector<std::pair<std::optional<std::string>, bool>> fetches;
  std::vector<std::string> logLines;
  int ids = 0;
};

// One state goes through all the cases in turn, so each case also checks that nothing of the
// previous one is left in the kind, the message, the name or the Import control.
TEST_F(ImportScreenStateTest, EachInputShowsItsOutcome) {
  struct Case {
    const char* what;
    QString text;
    std::function<void(FakeCoreApi&)> script;
    std::optional<ImportKind> kind;
    QString message;
    QString name;
    bool canImport;
    QString stored = {};  // what Import would store, when it matters
  };
  const std::vector<Case> cases = {
      {"telegram first", "tg://proxy?server=h&port=1&secret=ab",
       [](FakeCoreApi& c) {
         c.answer(id::parse_telegram_proxy_link,
                  std::optional<bridge::TelegramProxyLink>(bridge::TelegramProxyLink{
                      bridge::TelegramProxyKind::mtproto, "h", 1, "", "tg://proxy?server=h&port=1&secret=ab"}));
       },
       std::nullopt, "", "", false},
      {"broken telegram link", "tg://proxy?server=h",
       [](FakeCoreApi& c) {
         c.fail(id::parse_telegram_proxy_link, bridge::WgError{bridge::WgError::ProtocolUrlParse{"no port"}});
       },
       std::nullopt, "This Telegram proxy link can't be opened: no port.", "", false},
      {"undetected",
       "just words",
       {},
       std::nullopt,
       "Could not detect tunnel type — is this a valid .conf or clash YAML?",
       "",
       false},
      {"two proxies", "proxies:\n  - a\n  - b\n",
       [](FakeCoreApi& c) {
         // Four outbound names less the engine's two leave 2 servers, the number in the message.
         // More than one server is refused as a single import, so no kind is set and Import stays
         // off; the next case differs by one proxy and can be imported.
         c.answer(id::validate_clash_yaml, validation({"a", "b"}));
       },
       std::nullopt,
       "This is a full Clash profile with 2 servers. Vexo takes such servers from a subscription — paste its link instead.",
       "", false},
      {"one proxy", "proxies:\n  - a\n", [](FakeCoreApi& c) { c.answer(id::validate_clash_yaml, validation({"a"})); },
       ImportKind::clash, "", "Clash Zavira", true},
      {"share link", "vless://u@h:443#",
       [](FakeCoreApi& c) {
         // A share link takes two steps: the core turns it into YAML, and that YAML is then
         // validated like a pasted one. The empty second field means the link brought no name, so
         // the name is made from the protocol instead: "VLESS Zavira".
         c.answer(id::parse_protocol_url, bridge::ParsedProtocolUrl{"proxies: [x]", ""});
         c.answer(id::validate_clash_yaml, validation({"x"}));
       },
       ImportKind::clash, "", "VLESS Zavira", true, "proxies: [x]"},
      {"wireguard", "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 10.0.0.1:51820\n",
       [](FakeCoreApi& c) {
         // The endpoint has a part in the suggested name, which tells apart two configurations
         // that would otherwise both be called "WireGuard Zavira".
         bridge::WgConfInfo info;
         info.endpoint = "10.0.0.1:51820";
         c.answer(id::parse_wg_conf, info);
       },
       ImportKind::wireguard, "", "WireGuard Zavira — 10.0.0.1:51820", true},
      {"404", "https://sub.example/token",
       [](FakeCoreApi& c) {
         // A 404 has a text of its own that tells the user what to do. The 503 of the next case
         // stands for the other statuses, which share one text with the number put in.
         c.fail(id::fetch_subscription, bridge::WgError{bridge::WgError::SubscriptionHttpStatus{404}});
       },
       std::nullopt,
       "The provider didn't find this subscription (error 404). The link may be out of date: get a new one from the provider.",
       "", false},
      {"503", "https://sub.example/token",
       [](FakeCoreApi& c) {
         c.fail(id::fetch_subscription, bridge::WgError{bridge::WgError::SubscriptionHttpStatus{503}});
       },
       std::nullopt, "Subscription fetch failed: HTTP 503", "", false},
      {"subscription", "https://sub.example/token",
       [](FakeCoreApi& c) { c.answer(id::fetch_subscription, fetchedWith(2)); }, ImportKind::subscription, "",
       "sub.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting over comes before emptying the name, and both before the input: a name left in the
    // field could be taken for one the user typed and would then keep the case's own suggestion
    // out.
    state->startOver();
    state->setNameText({});
    // The first two cases script a Telegram answer, and the core keeps its script between cases.
    // The default is put back before the case's script runs, so that the script can still override
    // it. Other answers are not reset: a case has to script each call whose answer it depends on.
    core.answer(id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>());
    // A case without a script holds an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.script) c.script(core);
    valueOf(state->handleInput(c.text, true));
    EXPECT_FALSE(state->busy());
    EXPECT_EQ(state->kind(), c.kind);
    EXPECT_EQ(shown(), c.message);
    EXPECT_EQ(state->nameText(), c.name);
    EXPECT_EQ(state->canImport(), c.canImport);
    // A share link stores the YAML the core made of it, not the link.
    if (!c.stored.isEmpty()) {
      EXPECT_EQ(state->importText(), c.stored);
    }
  }
}

// A second paste gets its own name: the name the screen suggested for the
// first goes with it, a name the user typed stays.
TEST_F(ImportScreenStateTest, ANewInputReplacesTheSuggestedNameNotATypedOne) {
  core.answer(id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>());
  core.answer(id::parse_protocol_url, bridge::ParsedProtocolUrl{"proxies: [x]", ""});
  core.answer(id::validate_clash_yaml, validation({"x"}));
  bridge::WgConfInfo info;
  info.endpoint = "10.0.0.1:51820";
  core.answer(id::parse_wg_conf, info);
  const QString wireGuard = "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 10.0.0.1:51820\n";
  struct Step {
    QString typed;  // typed into the name field before the input, when set
    QString input;
    QString name;
  };
  // The order is the point. The second input replaces "VLESS Zavira", which the screen had put in
  // itself. Then "Mine" is typed, and it outlives both the input right after it and the one after
  // that, where nothing is typed again.
  const std::vector<Step> steps = {
      {{}, "vless://u@h:443#", "VLESS Zavira"},
      {{}, wireGuard, QString::fromUtf8("WireGuard Zavira \u2014 10.0.0.1:51820")},
      {"Mine", "vless://u@h:443#", "Mine"},
      {{}, wireGuard, "Mine"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.input.toStdString());
    // An empty `typed` leaves the field as it is. Passing it on would clear the field and wipe the
    // very name whose survival the last step checks.
    if (!step.typed.isEmpty()) state->setNameText(step.typed);
    valueOf(state->handleInput(step.input, true));
    EXPECT_EQ(state->nameText(), step.name);
  }
}

TEST_F(ImportScreenStateTest, TypingIsRecognisedOnceAfterQuietAndATypedNameStays) {
  core.answer(id::validate_clash_yaml, validation({"a"}));
  state->setNameText("Mine");
  const QString text = "proxies:\n  - name: a, type: socks5, server: h, port: 1\n";
  // Forty growing prefixes, 100 ms apart. Each edit comes while the one before still lacks 200 ms
  // of its 300 ms of quiet, so over 4 seconds no quiet period is completed. The last prefix has 40
  // of the text's 55 characters, which will do because the validation answer is scripted.
  for (int i = 1; i <= 40; ++i) {
    state->textEdited(text.left(i));
    clock->advance(100ms);
  }
  EXPECT_EQ(core.calls(id::parse_telegram_proxy_link), 0);
  // The loop ended with 100 ms of quiet after the last edit; these 300 ms make it 400, past the
  // limit.
  clock->advance(300ms);
  ASSERT_TRUE(runUntil([&] { return state->kind().has_value(); }));
  // The Telegram question is asked once per examination here, so its count shows how many
  // examinations ran. More than 1 would mean that an earlier edit's timer had survived a later
  // edit.
  EXPECT_EQ(core.calls(id::parse_telegram_proxy_link), 1);
  EXPECT_EQ(core.calls(id::validate_clash_yaml), 1);
  EXPECT_EQ(state->nameText(), "Mine");
}

TEST_F(ImportScreenStateTest, ADeepLinkIsNotFetchedBeforeCheck) {
  core.answer(id::fetch_subscription, fetchedWith(1));
  valueOf(state->handOver("clash://install-config?url=https%3A%2F%2Fsub.example%2Ft&name=Work"));
  EXPECT_EQ(core.calls(id::fetch_subscription), 0);
  EXPECT_EQ(state->pendingCheckHost(), "sub.example");
  EXPECT_EQ(state->nameText(), "Work");
  EXPECT_TRUE(isClashMetaUserAgent(state->userAgentField()));
  // Without a fetched preview there is nothing to store yet, so Import stays off although the
  // address is recognised.
  EXPECT_FALSE(state->canImport());
  valueOf(state->check());
  EXPECT_EQ(core.calls(id::fetch_subscription), 1);
  EXPECT_EQ(state->pendingCheckHost(), std::nullopt);
  EXPECT_TRUE(state->canImport());
}

TEST_F(ImportScreenStateTest, OnlyTheNewestInputsAnswerApplies) {
  core.answer(id::parse_wg_conf, bridge::WgConfInfo{});
  // Holding the validation keeps the first examination suspended halfway, so that the second input
  // can overtake it in a fixed order instead of by luck of timing.
  auto held = core.hold(id::validate_clash_yaml);
  auto first = state->handleInput("proxies:\n  - a\n", true);
  // The first examination has to have reached the core before the second input starts. Otherwise
  // it might be dropped earlier, and the late answer this test is about would not arrive.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  auto second = state->handleInput("[Interface]\nPrivateKey = k\n", true);
  valueOf(second);
  EXPECT_EQ(state->kind(), ImportKind::wireguard);
  // The late answer has two proxies on purpose: if it were applied, the full-profile message would
  // appear and the WireGuard kind would be gone, so either check below would notice.
  held.releaseWith(validation({"a", "b"}));
  // Waits for the overtaken examination to run to its end. Checking right after the release could
  // pass merely because the old answer had not been handled yet.
  valueOf(first);
  EXPECT_EQ(state->kind(), ImportKind::wireguard);
  EXPECT_EQ(shown(), "");
}

TEST_F(ImportScreenStateTest, ADoubleTapAddsOnce) {
  core.answer(id::validate_clash_yaml, validation({"a"}));
  valueOf(state->handleInput("proxies:\n  - a\n", true));
  // Not awaited: the busy mark has to be set before importSelected() first suspends. If it were
  // set later, a second tap handled in between would pass the same check and add the entry twice.
  auto first = state->importSelected();
  EXPECT_TRUE(state->importing());
  EXPECT_FALSE(state->canImport());
  auto second = state->importSelected();
  EXPECT_EQ(valueOf(second), std::nullopt);
  ASSERT_TRUE(valueOf(first).has_value());
  // Counted in the store rather than in the state, since a second entry would show there even if
  // both calls had reported the right outcome.
  EXPECT_EQ(valueOf(store.readAll()).size(), 1u);
}

TEST_F(ImportScreenStateTest, AnAddedSubscriptionShowsItsCardAndIsNotAddedAgain) {
  core.answer(id::fetch_subscription, fetchedWith(2));
  valueOf(state->handleInput("https://sub.example/token", true));
  // Added meanwhile, with the host in another case and the default port.
  Subscription s;
  s.id = "old";
  s.displayName = "Old";
  valueOf(file->add(s, "https://SUB.example:443/token#x"));
  // Nothing was stored when the address was examined, so that look is out of date by now. The
  // import has to search again before it adds; finding the same address it returns none, and the
  // stored subscription is shown instead. The fragment #x does not make the address a different
  // one.
  EXPECT_EQ(valueOf(state->importSelected()), std::nullopt);
  ASSERT_TRUE(state->existingSubscription().has_value());
  EXPECT_EQ(state->existingSubscription()->id, "old");
  EXPECT_EQ(valueOf(file->readAll()).size(), 1u);

  // The stored subscription is found by the address alone, with no request allowed. The count
  // below stays at the 1 of the first input.
  valueOf(state->handleInput("https://sub.example/token", false));
  ASSERT_TRUE(state->existingSubscription().has_value());
  EXPECT_EQ(core.calls(id::fetch_subscription), 1);
}

TEST_F(ImportScreenStateTest, TheConsentKeyFollowsTheUserAgent) {
  // An answer with no servers and a demand for a device ID. It is given to every request, so the
  // state keeps asking for consent whatever is sent, and the recorded requests show what consent
  // changed.
  auto refused = fetchedWith(0);
  refused.device_limit = bridge::DeviceLimit::idRequired;
  core.answer(id::fetch_subscription, refused);
  recordFetches();
  valueOf(state->handleInput("https://sub.example/token", true));
  EXPECT_TRUE(state->deviceIdRequired());
  valueOf(state->agreeDeviceId());
  // The key ends in a line feed with nothing after it, as no User-Agent is set. With one chosen
  // the key becomes a different string, so the consent given here does not cover the next request.
  EXPECT_EQ(state->deviceConsentKey(), "https://sub.example/token\n");
  valueOf(state->chooseUserAgent("Happ/1.0"));
  // Three requests: the first without an identity, the second with it after the consent, the third
  // without it again because the User-Agent changed. A consent tied to the address alone would
  // have sent the device ID in the third as well.
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_FALSE(fetches[0].second);
  EXPECT_TRUE(fetches[1].second);
  EXPECT_EQ(fetches[2].first, "Happ/1.0");
  EXPECT_FALSE(fetches[2].second);
  EXPECT_TRUE(state->deviceIdRequired());
}

TEST_F(ImportScreenStateTest, InputsOverOneMegabyteNeverReachTheCore) {
  // One character over the limit, 1,048,577 in all. The refusal comes before the first question to
  // the core, which the Telegram count of 0 shows.
  const QString big(kImportTextMaxBytes + 1, QLatin1Char('a'));
  valueOf(state->handleInput(big, true));
  EXPECT_EQ(shown(), importTooLargeText());
  EXPECT_EQ(core.calls(id::parse_telegram_proxy_link), 0);

  const fs::path bigFile = root() / "big.yaml";
  // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
  // before it is read.
  std::ofstream(bigFile) << std::string(kImportTextMaxBytes + 1, 'a');
  EXPECT_TRUE(readImportFile(bigFile).tooLarge);
  valueOf(state->takeFile(bigFile));
  EXPECT_EQ(shown(), importTooLargeText());
  EXPECT_EQ(core.calls(id::parse_telegram_proxy_link), 0);

  const fs::path exact = root() / "exact.yaml";
  std::ofstream(exact) << std::string(kImportTextMaxBytes, 'a');
  // The limit itself is allowed: 1,048,576 bytes are read whole, and one more is refused.
  EXPECT_EQ(readImportFile(exact).text->size(), kImportTextMaxBytes);

  const fs::path image = root() / "big.png";
  std::ofstream(image) << std::string(common::kQrImageMaxFileBytes + 1, '\0');
  valueOf(state->takeImage(image));
  // The bytes are no image either, so it is the text about the size, not the one about a missing
  // code, that shows which check came first.
  EXPECT_EQ(state->qrError(), qrImageTooLargeText());
}

TEST_F(ImportScreenStateTest, APickedImageLeavesThePanelIdleWhateverTheReaderAnswers) {
  const fs::path image = root() / "code.png";
  std::ofstream(image) << "not really a png";
  struct Case {
    const char* what;
    std::function<bridge::Future<std::optional<QString>>(QByteArray)> reader;
    std::optional<QString> error;
  };
  // Makes a reader that ignores the image and gives an already completed future, so what the file
  // contains has no effect on these cases.
  auto answering = [](std::optional<QString> code) {
    return [code](QByteArray) {
      bridge::Promise<std::optional<QString>> p;
      p.set_value(code);
      return p.future();
    };
  };
  // The case with a code has to stay last: the checks after the loop look at the state it leaves,
  // and each round builds a new one.
  const Case cases[] = {
      {"the reader fails",
       [](QByteArray) {
         bridge::Promise<std::optional<QString>> p;
         // The failure travels inside the future instead of being thrown by the reader itself. It
         // surfaces where the state awaits the answer, and the busy mark has to be cleared on that
         // path too.
         p.set_error(std::make_exception_ptr(std::runtime_error("decoder broke")));
         return p.future();
       },
       qrNotFoundText()},
      {"no code", answering(std::nullopt), qrNotFoundText()},
      {"a code", answering(QStringLiteral("https://sub.example/qr")), std::nullopt},
  };
  for (const auto& c : cases) {
    // Set before the state is built, as the state copies `deps` when it is made.
    deps.decodeQr = c.reader;
    state = std::make_unique<ImportScreenState>(deps);
    valueOf(state->takeImage(image));
    EXPECT_FALSE(state->qrBusy()) << c.what;
    EXPECT_EQ(state->qrError(), c.error) << c.what;
  }
  // The code went on as an input of its own, recognised and not fetched.
  EXPECT_EQ(state->selectedSource(), ImportSource::qr);
  EXPECT_EQ(state->importText(), "https://sub.example/qr");
  EXPECT_EQ(core.calls(id::fetch_subscription), 0);
}

TEST_F(ImportScreenStateTest, NoAddressReachesTheLog) {
  // The core's error text quotes the whole address, token included. Both ways out are checked, the
  // message on the screen and each log line, because the two are written separately.
  core.fail(id::fetch_subscription,
            bridge::WgError{bridge::WgError::SubscriptionFetch{"GET https://sub.example/secret-token: refused"}});
  valueOf(state->handleInput("https://sub.example/secret-token", true));
  EXPECT_FALSE(shown().contains("secret-token"));
  for (const auto& line : logLines) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(ImportScreenStateTest, TheScreenFetchesAHandedOverLinkOnlyOnCheckAndImportsItOnce) {
  core.answer(id::fetch_subscription, fetchedWith(2));
  QWidget host;
  shell::ProviderScope scope;
  // The deleter does nothing because the fixture owns the model and the scope merely borrows it.
  // An ordinary shared_ptr would delete the object a second time.
  scope.provide(std::shared_ptr<SubscriptionsModel>(model.get(), [](SubscriptionsModel*) {}));
  scope.provide(std::shared_ptr<tunnels::ZaviraListModel>(&zaviras, [](tunnels::ZaviraListModel*) {}));
  shell::attachScope(&host, &scope);
  shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
  auto* screen = new ImportScreen(QStringLiteral("clash://install-config?url=https%3A%2F%2Fsub.example%2Ft&name=Work"),
                                  &host);
  host.show();
  ASSERT_TRUE(runUntil([&] { return screen->state() && screen->state()->kind().has_value(); }));
  // The preview is built anew as it changes: look the controls up each time.
  auto button = [&](const char* name) { return screen->findChild<QPushButton*>(QString::fromLatin1(name)); };
  ASSERT_TRUE(runUntil([&] { return button("import-check") && button("import-check")->isVisible(); }));
  EXPECT_EQ(core.calls(id::fetch_subscription), 0);
  EXPECT_EQ(screen->findChild<QLabel*>("import-preview")->text(), "sub.example");
  QTest::mouseClick(button("import-check"), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return button("import-button") && button("import-button")->isEnabled(); }));
  EXPECT_EQ(core.calls(id::fetch_subscription), 1);
  // Looked up once and clicked twice, since a new lookup could find a rebuilt control. The second
  // click comes without the loop being run in between by the test, like an impatient double tap.
  QPushButton* importButton = button("import-button");
  QTest::mouseClick(importButton, Qt::LeftButton);
  QTest::mouseClick(importButton, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return !screen->state()->importing(); }));
  const auto stored = valueOf(file->readAll());
  ASSERT_EQ(stored.size(), 1u);
  // The name from the link gets as far as the stored subscription; the host, "sub.example", would
  // have been the suggestion without it.
  EXPECT_EQ(stored[0].displayName, "Work");
}


// The composed screen over the fixture's models, with the desktop's clipboard
// and file picker stood in for.
class FakeClipboard final : public ImportClipboard {
 public:
  QString text() const override {
    // Reading the clipboard is counted, writing is not, so a test can require that the screen
    // looks once or not at all.
    ++reads;
    return held;
  }
  void setText(const QString& text) override { held = text; }
  QString held;
  mutable int reads = 0;
};

class FakeFilePicker final : public ImportFilePicker {
 public:
  // Answers from within the call, before pick() returns. With no `answer` set the callback is not
  // called, as when a dialog is dismissed.
  void pick(QWidget*, ImportPick what, std::function<void(fs::path)> picked) override {
    asked.push_back(what);
    if (answer) picked(*answer);
  }
  std::optional<fs::path> answer;
  std::vector<ImportPick> asked;
};

// These tests drive the state the screen makes for itself, reached through screen->state(). The
// base fixture's `state` exists beside it, but the screen is not given it, so its values say
// nothing about the screen.
class ComposedImportScreenTest : public ImportScreenStateTest {
 protected:
  ComposedImportScreenTest() {
    scope.provide(std::shared_ptr<SubscriptionsModel>(model.get(), [](SubscriptionsModel*) {}));
    scope.provide(std::shared_ptr<tunnels::ZaviraListModel>(&zaviras, [](tunnels::ZaviraListModel*) {}));
  }
  // A host under the models and the English catalogue holding one screen.
  std::unique_ptr<QWidget> open(QSize size, std::optional<QString> link = std::nullopt) {
    auto host = std::make_unique<QWidget>();
    shell::attachScope(host.get(), &scope);
    shell::provideLocalizedTexts(host.get(), ::vexo::app::testing::testCatalogue());
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The host owns the screen through the parent link, so `screen` is a plain pointer that is
    // good as long as the returned host lives. Each open() points it at the new screen: keep the
    // host in a variable for as long as `screen` or find() is used.
    screen = new ImportScreen(std::move(link), ImportScreenServices{clipboard, files, {}}, host.get());
    layout->addWidget(screen);
    // Set before show(): the widgets are laid out and count as visible without a window appearing
    // on the desktop.
    host->setAttribute(Qt::WA_DontShowOnScreen);
    host->resize(size);
    host->show();
    return host;
  }
  // The widgets carry no meta-object of their own: matched by their C++ type.
  template <class T>
  T* find(const char* name = nullptr) const {
    // Searches the widgets that exist at this moment and returns the first match, or null. The
    // preview is rebuilt as it changes, so call this again after a change rather than keep the
    // pointer.
    for (QWidget* w : screen->findChildren<QWidget*>()) {
      if (name && w->objectName() != QLatin1String(name)) continue;
      if (auto* found = dynamic_cast<T*>(w)) return found;
    }
    return nullptr;
  }
  // Scripts a share link that brings a name, "Office", and whose YAML holds one proxy, the number
  // that can be imported.
  void answerVmess() {
    core.answer(id::parse_protocol_url, bridge::ParsedProtocolUrl{"proxies: [{name: v, type: vmess}]", "Office"});
    core.answer(id::validate_clash_yaml, validation({"v"}));
  }

  // Being a member of the derived class, the scope goes before the base's models do, so its
  // borrowed pointers do not outlast them.
  shell::ProviderScope scope;
  QWidget messengerHost;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeFilePicker> files = std::make_shared<FakeFilePicker>();
  ImportScreen* screen = nullptr;
};

TEST_F(ComposedImportScreenTest, APastedVmessLinkIsPreviewedAndImported) {
  clipboard->held = QStringLiteral("vmess://eyJhZGQiOiJoIn0=");
  answerVmess();
  // The check answers once the page is laid out, as it does on a desktop.
  auto check = core.hold(id::parse_telegram_proxy_link);
  auto host = open(QSize(1280, 800));
  ASSERT_TRUE(runUntil([&] { return check.waiting() > 0; }));
  testing::runPending();
  // The tile's place in the host's coordinates, or an empty rectangle when there is no tile. It is
  // the measure for whether the page moved, and the check for emptiness below keeps two missing
  // tiles from passing as equal.
  const auto firstTile = [&] {
    auto* tile = find<SourceTile>("import-source-file");
    return tile != nullptr ? QRect(tile->mapTo(host.get(), QPoint(0, 0)), tile->size()) : QRect();
  };
  const QRect before = firstTile();
  ASSERT_FALSE(before.isEmpty());
  check.stop();
  ASSERT_TRUE(check.release());
  ASSERT_TRUE(runUntil([&] { return screen->clipboardKind().has_value(); }));
  // Looked at once, for its kind; nothing was parsed or stored.
  EXPECT_EQ(*screen->clipboardKind(), "protocol URL");
  EXPECT_EQ(clipboard->reads, 1);
  EXPECT_EQ(core.calls(id::parse_protocol_url), 0);
  auto* banner = find<ClipboardDetectedBanner>("import-clipboard-banner");
  ASSERT_NE(banner, nullptr);
  testing::runPending();
  // The banner comes over the page's bottom: the page does not move for it.
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(firstTile(), before);
  const QRect bannerRect(banner->mapTo(host.get(), QPoint(0, 0)), banner->size());
  EXPECT_TRUE(host->rect().contains(bannerRect)) << bannerRect.y() << "+" << bannerRect.height();
  EXPECT_GT(bannerRect.top(), before.bottom());
  // Over the page it stands on its own card, not on whatever lies below.
  const QColor ground = host->grab().toImage().pixelColor(bannerRect.topLeft() + QPoint(6, bannerRect.height() / 2));
  EXPECT_EQ(ground.name().toStdString(), floatingBannerGround(shell::themeOf(banner).colors).name().toStdString());
  QTest::mouseClick(banner->pasteButton(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return find<ClashPreviewCard>() != nullptr; }));
  // Once something is brought in it has done its part and hides, so it
  // covers no message or preview; the page stays where it was.
  const auto* after = find<ClipboardDetectedBanner>("import-clipboard-banner");
  EXPECT_TRUE(after == nullptr || !after->isVisible());
  EXPECT_EQ(firstTile(), before);
  EXPECT_EQ(find<ImportPreviewColumn>()->nameField()->text(), "Office");
  auto* paste = find<PastePanel>("import-paste-panel");
  ASSERT_NE(paste, nullptr);
  // The panel keeps the link as it was pasted, although what gets imported is the YAML the core
  // made of it.
  EXPECT_EQ(paste->field()->toPlainText(), clipboard->held);
  auto* importButton = find<QPushButton>("import-button");
  ASSERT_TRUE(importButton && importButton->isEnabled());
  QTest::mouseClick(importButton, Qt::LeftButton);
  // The click starts the import and returns; the entry appears when its asynchronous steps are
  // done. The size is checked apart from this, since "not empty" would accept two entries.
  ASSERT_TRUE(runUntil([&] { return !zaviras.entries().empty(); }));
  ASSERT_EQ(zaviras.entries().size(), 1u);
  const auto* added = std::get_if<tunnels::ClashZaviraEntry>(&zaviras.entries()[0]);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->displayName, "Office");
}

TEST_F(ComposedImportScreenTest, ALinkOfBlanksProbesTheClipboardAndALinkIsOnlyHandedOnce) {
  clipboard->held = QStringLiteral("vless://id@h:443#n");
  {
    // A link of white space counts as no link: the clipboard is looked at as on a plain opening,
    // and the source stays on the file panel. The braces end this screen before the next one is
    // opened.
    auto host = open(QSize(1280, 800), QStringLiteral("  \n "));
    ASSERT_TRUE(runUntil([&] { return screen->clipboardKind().has_value(); }));
    EXPECT_EQ(clipboard->reads, 1);
    EXPECT_EQ(screen->state()->selectedSource(), ImportSource::file);
  }
  clipboard->reads = 0;
  // The look at the clipboard above has also asked the core the Telegram question, so the checks
  // below count from here instead of from 0.
  const int asked = core.calls(id::parse_telegram_proxy_link);
  auto host = open(QSize(1280, 800), QStringLiteral("https://sub.example/t"));
  ASSERT_TRUE(runUntil([&] { return screen->state() && screen->state()->pendingCheckHost().has_value(); }));
  EXPECT_EQ(screen->state()->selectedSource(), ImportSource::paste);
  // With a real link the clipboard is left unread, as there is already something to show.
  EXPECT_EQ(clipboard->reads, 0);
  EXPECT_EQ(core.calls(id::parse_telegram_proxy_link) - asked, 1);
  // The same text again (a cursor move) hands nothing on; nothing is fetched
  // before the user's Check.
  screen->state()->textEdited(QStringLiteral("https://sub.example/t"));
  clock->advance(kRecognitionQuiet * 2);
  testing::runPending();
  EXPECT_EQ(core.calls(id::parse_telegram_proxy_link) - asked, 1);
  EXPECT_EQ(core.calls(id::fetch_subscription), 0);
}

TEST_F(ComposedImportScreenTest, SwitchStoresTheClashUserAgentRefreshesAndTellsSo) {
  shell::ScaffoldMessenger messenger(&messengerHost, clock);
  // The key is shared across the app while this messenger is a local, so it is detached at the end
  // of the test, before it is destroyed.
  shell::appScaffoldMessengerKey().attach(&messenger);
  Subscription s;
  s.id = "old";
  s.displayName = "Provider";
  // The stored User-Agent is not a Clash one and the link handed over below has the stored
  // address. Together they bring up the card with its Switch control, without any request.
  s.ua = "v2rayNG/1.9.5";
  valueOf(file->add(s, "https://sub.example/t"));
  core.answer(id::fetch_subscription, fetchedWith(1));
  auto host = open(QSize(1280, 800), QStringLiteral("clash://install-config?url=https%3A%2F%2Fsub.example%2Ft"));
  auto button = [&] { return screen->findChild<QPushButton*>(QStringLiteral("already-added-switch")); };
  ASSERT_TRUE(runUntil([&] { return button() != nullptr; }));
  QTest::mouseClick(button(), Qt::LeftButton);
  EXPECT_EQ(shell::shownSnackText(messenger), "\"Provider\" is now fetched in the Clash format.");
  ASSERT_TRUE(runUntil([&] { return core.calls(id::fetch_subscription) == 1; }));
  // The choice is stored and not just used for this one refresh, so later refreshes read the same
  // User-Agent.
  EXPECT_EQ(valueOf(file->readById("old"))->ua, screen->state()->clashMetaUserAgentText().toStdString());
  // A subscription deleted meanwhile is left alone.
  EXPECT_FALSE(valueOf(model->setUserAgentAndRefresh("gone", "clash.meta/1.19.15", std::nullopt)));
  EXPECT_EQ(core.calls(id::fetch_subscription), 1);
  shell::appScaffoldMessengerKey().detach(&messenger);
}

TEST_F(ComposedImportScreenTest, TheMessengerGetsTheCoresLinkAndARefusalIsTold) {
  shell::ScaffoldMessenger messenger(&messengerHost, clock);
  shell::appScaffoldMessengerKey().attach(&messenger);
  auto links = std::make_shared<uikit::FakeUrlLauncher>();
  // Provided before the screen is opened, so that the screen finds this launcher in its scope and
  // no real application is started.
  scope.provide(std::shared_ptr<uikit::UrlLauncher>(links));
  // Differs from the link handed over, which is in the https form. Equality below therefore shows
  // that the core's link is copied and opened, not the user's text.
  const std::string canonical = "tg://proxy?server=a.example&port=443&secret=ee00";
  core.answer(id::parse_telegram_proxy_link, std::optional<bridge::TelegramProxyLink>(bridge::TelegramProxyLink{
                                                 bridge::TelegramProxyKind::mtproto, "a.example", 443, "", canonical}));
  auto host = open(QSize(1280, 800), QStringLiteral("https://t.me/proxy?server=a.example&port=443&secret=ee00"));
  auto button = [&](const char* name) { return screen->findChild<QPushButton*>(QString::fromLatin1(name)); };
  ASSERT_TRUE(runUntil([&] { return button("telegram-open") != nullptr; }));

  QTest::mouseClick(button("telegram-copy"), Qt::LeftButton);
  EXPECT_EQ(clipboard->held, QString::fromStdString(canonical));
  EXPECT_EQ(shell::shownSnackText(messenger), "Proxy link copied to clipboard");

  // The notice about copying is removed first, so the text read next can come from the failed
  // opening alone.
  messenger.clearSnackBars();
  links->fail = true;
  QTest::mouseClick(button("telegram-open"), Qt::LeftButton);
  // The bar's earlier content is deleted later.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(shell::shownSnackText(messenger), "Couldn't open Telegram. Is it installed?");
  ASSERT_NE(button("telegram-open"), nullptr);  // still shown

  links->fail = false;
  // Emptied so that the comparison below covers just the last click, whatever the refused attempt
  // may have left in the list.
  links->opened.clear();
  QTest::mouseClick(button("telegram-open"), Qt::LeftButton);
  EXPECT_EQ(links->opened, std::vector<std::string>{canonical});
  shell::appScaffoldMessengerKey().detach(&messenger);
}

TEST_F(ComposedImportScreenTest, AFileOverOneMegabyteIsRefusedUnsent) {
  const fs::path big = root() / "big.conf";
  std::ofstream(big) << std::string(static_cast<std::size_t>(kImportTextMaxBytes) + 1, 'a');
  files->answer = big;
  auto host = open(QSize(1280, 800));
  ASSERT_TRUE(runUntil([&] { return find<FileDropPanel>() != nullptr; }));
  QTest::mouseClick(find<FileDropPanel>()->chooseButton(), Qt::LeftButton);
  // Needs no waiting, as the fake picker records the request and hands over the path during the
  // click.
  ASSERT_EQ(files->asked, std::vector<ImportPick>{ImportPick::configFile});
  ASSERT_TRUE(runUntil([&] { return screen->state()->message().has_value(); }));
  EXPECT_EQ(*screen->state()->message(), importTooLargeText());
  ASSERT_TRUE(runUntil([&] { return find<ImportPreviewColumn>()->state() == PreviewState::error; }));
  // None of the three parsers was asked, so the file was turned away by its size before its
  // content was looked at.
  for (auto call : {id::parse_wg_conf, id::validate_clash_yaml, id::parse_protocol_url})
    EXPECT_EQ(core.calls(call), 0) << call;
}

TEST_F(ComposedImportScreenTest, TheSheetBelow700OrInPortraitAndThePageOtherwise) {
  auto host = open(QSize(1280, 800));
  ASSERT_TRUE(runUntil([&] { return screen->widePage() != nullptr; }));
  // The sizes sit on the edges of the rule: 699x500 is landscape but one pixel too narrow,
  // 900x1000 is wide enough but taller than wide, and 700x600 is the narrowest width that gets the
  // page. 640x900 meets both conditions for the sheet.
  for (auto [size, compact] :
       {std::pair{QSize(640, 900), true}, std::pair{QSize(699, 500), true}, std::pair{QSize(900, 1000), true},
        std::pair{QSize(700, 600), false}, std::pair{QSize(1280, 800), false}}) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
    host->resize(size);
    ASSERT_TRUE(runUntil([&] { return screen->compact() == compact; }));
    // One layout exists at a time: the other's pointer has to be null, or the same controls would
    // be there twice under the same names.
    EXPECT_EQ(screen->compactSheet() != nullptr, compact);
    EXPECT_EQ(screen->widePage() != nullptr, !compact);
  }
}

TEST_F(ComposedImportScreenTest, TheCorporateSourceIsOfferedOnlyWhileCorporateConnectionsAre) {
  shell::AppStateModel appState{core.api()};
  scope.provide(std::shared_ptr<shell::AppStateModel>(&appState, [](shell::AppStateModel*) {}));
  for (const bool offered : {false, true}) {
    // Set before the screen is opened, so each screen is built with the value under test; a change
    // while a screen is open is not covered here.
    appState.experimentCorporateConnections = offered;
    for (const QSize size : {QSize(1280, 800), QSize(360, 600)}) {
      SCOPED_TRACE(offered);
      SCOPED_TRACE(size.width());
      auto host = open(size);
      // The other sources are there first.
      const bool compact = size.width() < 700;
      // Waiting for the paste control first gives the absence of the corporate one a meaning: it
      // is withheld, not merely still to be built.
      ASSERT_TRUE(
          runUntil([&] { return find<QAbstractButton>(compact ? "import-row-paste" : "import-source-paste"); }));
      const char* key = compact ? "import-row-corporate" : "import-source-corporate";
      EXPECT_EQ(find<QAbstractButton>(key) != nullptr, offered) << key;
    }
  }
}

TEST_F(ComposedImportScreenTest, Screenshots) {
  answerVmess();
  const auto looks = shell::themeGrabLooks();
  std::vector<std::unique_ptr<QWidget>> hosts;
  // Built with the link previewed, then grabbed at its size.
  auto previewed = [&](QSize size) {
    // `size` is captured by value because the returned function runs after previewed() has ended,
    // when a reference to its parameter would dangle. The rest is captured by reference and lives
    // until the test ends.
    return [&, size]() -> QWidget* {
      auto host = open(size, QStringLiteral("vmess://eyJhZGQiOiJoIn0="));
      // Import becomes available once the link is parsed and validated, so the picture shows the
      // finished preview and not a passing busy state.
      EXPECT_TRUE(runUntil([&] { return screen->state() && screen->state()->canImport(); }));
      QCoreApplication::processEvents();
      // Gives the widget up to the caller; the unique_ptr would otherwise destroy it on return,
      // before it is grabbed.
      return host.release();
    };
  };
  const QSize wide[] = {QSize(1280, 800)};
  const QSize compact[] = {QSize(640, 900)};
  EXPECT_EQ(testing::grabScreens(QStringLiteral("import-screen-wide"), previewed(wide[0]), looks, wide).size(), 2);
  EXPECT_EQ(testing::grabScreens(QStringLiteral("import-screen-compact"), previewed(compact[0]), looks, compact).size(),
            2);
}

}  // namespace
}  // namespace vexo::app::imports
