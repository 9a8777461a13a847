/*
 * Tests the preference text functions directly, and the settings object against real files in a
 * temporary folder. Each asynchronous call returns a future that the tests drive to its end by
 * processing Qt events, after which they read the file back and compare its exact text. Loading
 * and choosing a language also change the process-wide date locale, so the fixture resets it after
 * each test.
 */
#include "app/shell/ui_prefs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QApplication>
#include <QTemporaryDir>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

// Runs the event loop for at most 1000 rounds, so a future that never settles fails the test
// instead of hanging it. A failed assertion here leaves only this helper; the calling test goes
// on.
template <class T>
void settle(const bridge::Future<T>& f) {
  for (int i = 0; i < 1000 && !f.ready(); ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(f.ready());
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on.
void writeFile(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

class UiPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Qt application has to exist before any test processes events.
    testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    file_ = uiPrefsFile(dir_.path().toStdString());
  }
  void TearDown() override { applyDateLocale(std::nullopt); }

  QTemporaryDir dir_;
  std::filesystem::path file_;
};

struct ParseCase {
  const char* text;
  const char* locale;  // tag, "" for none
  const char* draft;   // "" for none
};

TEST(UiPrefsTextTest, ReadingIsLenient) {
  // The rows cover wrong types, an empty tag, a non-object, a cut object and no text at all;
  // "pt_BR" shows that an underscore is read but a dash is written.
  const ParseCase cases[] = {
      {R"({"locale": 5})", "", ""},
      {R"({"locale": "pt-BR"})", "pt-BR", ""},
      {R"({"locale": "pt_BR"})", "pt-BR", ""},
      {R"({"locale": null, "draftOffered": "kk"})", "", "kk"},
      {R"({"locale": "", "draftOffered": 3})", "", ""},
      {R"({"locale": "ru"})", "ru", ""},
      {R"(["ru"])", "", ""},
      {R"({"locale": "ru")", "", ""},
      {"", "", ""},
  };
  for (const ParseCase& c : cases) {
    const UiPrefsRecord r = parseUiPrefsText(QString::fromUtf8(c.text));
    EXPECT_EQ(r.locale ? r.locale->tag() : QString(), QString::fromLatin1(c.locale)) << c.text;
    EXPECT_EQ(r.draftOffered.value_or(QString()), QString::fromLatin1(c.draft)) << c.text;
  }
  const UiPrefsRecord br = parseUiPrefsText(R"({"locale":"pt-BR"})");
  EXPECT_EQ(br.locale->language, "pt");
  EXPECT_EQ(br.locale->region, "BR");
}

TEST(UiPrefsTextTest, WritingIsCompactLocaleFirst) {
  EXPECT_EQ(uiPrefsText({}), R"({"locale":null})");
  EXPECT_EQ(uiPrefsText({UiLocale{"kk", {}}, QString("kk")}), R"({"locale":"kk","draftOffered":"kk"})");
  EXPECT_EQ(uiPrefsText({UiLocale{"pt", "BR"}, std::nullopt}), R"({"locale":"pt-BR"})");
  // A hand-edited tag is escaped, never spliced into the JSON.
  const QString odd = uiPrefsText({UiLocale{"x\"}", {}}, std::nullopt});
  EXPECT_EQ(parseUiPrefsText(odd).locale->language, "x\"}");
}

TEST_F(UiPrefsTest, MissingOrDamagedFileFollowsTheSystem) {
  // The empty first entry writes nothing and so tests a missing file. It has to stay first,
  // because the later rounds leave their file behind.
  for (const char* text : {"", R"({"locale": 5})", "not json", R"({"locale":"de")"}) {
    if (*text) writeFile(file_, text);
    UiPrefs prefs(file_);
    auto loading = prefs.load();
    settle(loading);
    EXPECT_FALSE(loading.failed());
    EXPECT_FALSE(prefs.locale()) << text;
    EXPECT_FALSE(prefs.draftOffered()) << text;
    EXPECT_FALSE(dateLocaleDefault());
  }
}

TEST_F(UiPrefsTest, LoadAppliesTheDateLocale) {
  writeFile(file_, R"({"locale":"tk","draftOffered":"tk"})");
  UiPrefs prefs(file_);
  auto loading = prefs.load();
  settle(loading);
  ASSERT_TRUE(prefs.locale());
  EXPECT_EQ(prefs.locale()->tag(), "tk");
  EXPECT_EQ(prefs.draftOffered(), QString("tk"));
  EXPECT_EQ(dateLocaleDefault(), QString("tr"));
}

TEST_F(UiPrefsTest, RecoverySkipsASiblingCutShortByACrash) {
  // The newest temporary was cut short; the older complete one is the file.
  const auto older = std::filesystem::path(file_.string() + ".100-1-1.tmp");
  const auto newer = std::filesystem::path(file_.string() + ".100-2-2.tmp");
  writeFile(older, R"({"locale":"fr"})");
  writeFile(newer, R"({"locale":"de")");
  const auto now = std::filesystem::file_time_type::clock::now();
  // Explicit times fix which sibling is newer; two writes in quick succession could otherwise
  // carry the same timestamp.
  std::filesystem::last_write_time(older, now - std::chrono::seconds(30));
  std::filesystem::last_write_time(newer, now - std::chrono::seconds(10));
  UiPrefs prefs(file_);
  auto loading = prefs.load();
  settle(loading);
  ASSERT_TRUE(prefs.locale());
  EXPECT_EQ(prefs.locale()->tag(), "fr");
  // Recovery also puts the recovered text in place under the real name.
  EXPECT_EQ(readFile(file_), R"({"locale":"fr"})");
}

TEST_F(UiPrefsTest, SetLocaleNotifiesBeforeTheWriteAndAsksForTheFont) {
  QStringList fonts;
  UiPrefs prefs(file_, [&](const QString& family) { fonts << family; });
  // The start value tells "never notified" apart from the empty text that stands for "notified
  // while no file existed".
  std::string onDiskAtNotice = "unset";
  QObject::connect(&prefs, &UiPrefs::changed,
                   [&] { onDiskAtNotice = std::filesystem::exists(file_) ? readFile(file_) : ""; });
  auto setting = prefs.setLocale(UiLocale{"ja", {}});
  settle(setting);
  EXPECT_FALSE(setting.failed());
  EXPECT_EQ(onDiskAtNotice, "");
  EXPECT_EQ(fonts, QStringList{"NotoSansJP"});
  EXPECT_EQ(readFile(file_), R"({"locale":"ja"})");
  EXPECT_EQ(dateLocaleDefault(), QString("ja"));

  // Going back to the system still writes a file, with an explicit null, rather than removing it.
  auto following = prefs.setLocale(std::nullopt);
  settle(following);
  EXPECT_EQ(readFile(file_), R"({"locale":null})");
  EXPECT_FALSE(dateLocaleDefault());
}

TEST_F(UiPrefsTest, AcceptedKazakhOfferIsSaved) {
  UiPrefs prefs(file_);
  // The chosen locale keeps its region while the offer record does not, so the file holds "kk-KZ"
  // next to "kk".
  auto recording = prefs.recordDraftOffer(UiLocale{"kk", "KZ"}, true);
  settle(recording);
  EXPECT_FALSE(recording.failed());
  EXPECT_EQ(readFile(file_), R"({"locale":"kk-KZ","draftOffered":"kk"})");

  UiPrefs again(file_);
  auto loading = again.load();
  settle(loading);
  EXPECT_EQ(again.locale()->canonicalLanguage(), "kk");
  EXPECT_EQ(again.draftOffered(), QString("kk"));
}

TEST_F(UiPrefsTest, DeclinedOfferKeepsTheLanguage) {
  UiPrefs prefs(file_);
  int notices = 0;
  QObject::connect(&prefs, &UiPrefs::changed, [&] { ++notices; });
  auto recording = prefs.recordDraftOffer(UiLocale{"uk", {}}, false);
  settle(recording);
  // Declining changes only the offer record, which sends no notice.
  EXPECT_EQ(notices, 0);
  EXPECT_FALSE(prefs.locale());
  EXPECT_EQ(readFile(file_), R"({"locale":null,"draftOffered":"uk"})");
}

TEST_F(UiPrefsTest, AFailedSaveReachesTheCallerAndTheChoiceHolds) {
  // The parent folder does not exist, which makes the write fail.
  UiPrefs prefs(dir_.path().toStdString() + "/no-such-folder/ui_prefs.json");
  auto setting = prefs.setLocale(UiLocale{"de", {}});
  settle(setting);
  EXPECT_TRUE(setting.failed());
  ASSERT_TRUE(prefs.locale());
  EXPECT_EQ(prefs.locale()->tag(), "de");
  // A later save is not blocked by the failed one.
  UiPrefs other(file_);
  auto first = other.recordDraftOffer(UiLocale{"kk", {}}, false);
  // Started without waiting for the first save. The queue runs them in order, so once the second
  // has settled the first has too, and the file holds both the offer "kk" and the choice "fr".
  auto second = other.setLocale(UiLocale{"fr", {}});
  settle(second);
  EXPECT_TRUE(first.ready());
  EXPECT_EQ(readFile(file_), R"({"locale":"fr","draftOffered":"kk"})");
}

}  // namespace
}  // namespace vexo::app::shell
