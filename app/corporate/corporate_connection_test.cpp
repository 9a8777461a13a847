// The corporate record and "corporate.json": what a file reads as, what a
// save writes (never a password), and the saved passwords beside it.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>
#include <stdexcept>

#include "app/corporate/corporate_connections_file.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::corporate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corporate_testing::officeRecord;

// Runs CorporateConnectionsFile against a real file in a temporary folder, with a fake secure
// store. googletest builds a new fixture for each test, so no file or password carries over.
class CorporateFileTest : public ::testing::Test {
 protected:
  // Runs until the future is ready, then hands back its value or rethrows its error, so that
  // EXPECT_THROW can see a failure raised inside a coroutine.
  template <class T>
  T settle(const bridge::Future<T>& f) {
    EXPECT_TRUE(app::testing::runUntil([&] { return f.ready(); }));
    if (f.failed()) std::rethrow_exception(f.error());
    if constexpr (!std::is_void_v<T>) return f.get();
  }
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the next read.
  void writeFile(const std::string& text) { std::ofstream(folder / "corporate.json") << text; }
  std::string fileText() const {
    std::ifstream in(folder / "corporate.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // The order of these members matters: folder is built from dir, and file takes secrets, so each
  // must be declared after what it uses.
  QTemporaryDir dir;
  fs::path folder{dir.path().toStdString()};
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  CorporateConnectionsFile file{[this] { return folder / "corporate.json"; }, secrets};
};

std::chrono::system_clock::time_point epoch() { return {}; }

TEST_F(CorporateFileTest, WhatAFileReadsAs) {
  struct Case {
    const char* text;
    std::size_t count;
    // Left empty where the count says enough; the loop tests it before calling.
    std::function<void(const std::vector<CorporateConnection>&)> check;
  };
  const Case cases[] = {
      {"", 0, {}},
      {" \n\t ", 0, {}},
      {R"({"items":[]})", 0, {}},
      {R"({"version":1})", 0, {}},
      {R"({"items":[{"id":"a"}]})", 1,
       [](const auto& v) {
         // With nothing but an id given, these values are the record's defaults.
         const CorporateConnection& c = v[0];
         EXPECT_EQ(c.name, "");
         EXPECT_TRUE(c.allowLocalLan);
         EXPECT_TRUE(c.claimGatewayDomain);
         EXPECT_EQ(c.reconnectTimeoutSecs, 300);
         EXPECT_EQ(c.createdAt, epoch());
       }},
      {R"({"items":[{"id":"a","reconnectTimeoutSecs":90.7,"allTraffic":"Everything","channel":"tls"}]})", 1,
       [](const auto& v) {
         // The fraction is cut off, and the wrongly cased "Everything" and the unknown "tls" fall
         // back to the defaults instead of failing the read.
         EXPECT_EQ(v[0].reconnectTimeoutSecs, 90);
         EXPECT_EQ(v[0].allTraffic, CorpAllTrafficPolicy::privateAndCompanyDomain);
         EXPECT_EQ(v[0].channel, CorpChannelPolicy::automatic);
       }},
      {R"({"items":[{"id":"a","reconnectTimeoutSecs":null,"allTraffic":"everything","channel":"tlsOnly","name":null}]})",
       1,
       [](const auto& v) {
         // Null counts as missing, so the timeout is the default 300, not 0.
         EXPECT_EQ(v[0].reconnectTimeoutSecs, 300);
         EXPECT_EQ(v[0].allTraffic, CorpAllTrafficPolicy::everything);
         EXPECT_EQ(v[0].channel, CorpChannelPolicy::tlsOnly);
       }},
      {R"({"items":[{"id":"a","createdAt":"yesterday"},{"id":"b","createdAt":"2024-05-01T10:00:00.123456+02:00"}]})", 2,
       [](const auto& v) {
         // An unreadable date costs the record its date, not the whole file its read. In the
         // second item 10:00 at +02:00 is 08:00 UTC, with the microseconds kept.
         EXPECT_EQ(v[0].createdAt, epoch());
         EXPECT_EQ(corporateTimeText(v[1].createdAt), "2024-05-01T08:00:00.123456Z");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(c.text);
    const auto items = settle(file.readAll());
    // An ASSERT, because the checks index into the list and must not run on a shorter one.
    ASSERT_EQ(items.size(), c.count);
    if (c.check) c.check(items);
  }
  // A missing file too.
  fs::remove(folder / "corporate.json");
  EXPECT_TRUE(settle(file.readAll()).empty());
}

TEST_F(CorporateFileTest, ADamagedFileFailsTheReadAndAnUpsertLeavesItAsItWas) {
  // The cases go from the outside in: text that is not JSON, a wrong root, a wrong "items", a
  // wrong item, a missing id, then single keys of the wrong type.
  const char* damaged[] = {
      "not json",
      "[1]",
      R"({"items":{}})",
      R"({"items":[1]})",
      R"({"items":[{"name":"no id"}]})",
      R"({"items":[{"id":"a","name":5}]})",
      R"({"items":[{"id":"a","userNets":[1]}]})",
      R"({"items":[{"id":"a","rememberPassword":"yes"}]})",
      R"({"items":[{"id":"a","reconnectTimeoutSecs":"90"}]})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    writeFile(text);
    EXPECT_THROW(settle(file.readSorted()), std::exception);
    // upsert reads the file before it writes, so the same damage stops it before writeAll and the
    // user's text survives unchanged.
    EXPECT_THROW(settle(file.upsert(officeRecord("a"))), std::exception);
    EXPECT_EQ(fileText(), text);
  }
}

TEST_F(CorporateFileTest, UndatedItemsSortFirstAndAnUpsertMovesTheItemToTheEnd) {
  writeFile(
      R"({"items":[{"id":"new","createdAt":"2026-03-01T00:00:00Z"},{"id":"old","createdAt":"2026-01-01T00:00:00Z"},{"id":"undated"}]})");
  const auto sorted = settle(file.readSorted());
  ASSERT_EQ(sorted.size(), 3u);
  // The undated item is last in the file but carries the epoch as its time, which puts it before
  // the dated ones.
  EXPECT_EQ(sorted[0].id, "undated");
  EXPECT_EQ(sorted[1].id, "old");
  EXPECT_EQ(sorted[2].id, "new");

  CorporateConnection moved = sorted[2];
  moved.name = "renamed";
  settle(file.upsert(moved));
  // readAll keeps the file's order, so it shows the move: "new" was the first item, and upsert
  // erased it and appended the renamed record.
  const auto inFile = settle(file.readAll());
  ASSERT_EQ(inFile.size(), 3u);
  EXPECT_EQ(inFile[2].id, "new");
  EXPECT_EQ(inFile[2].name, "renamed");
  // The sorted place comes from createdAt, which the rename left alone, and not from the position
  // in the file.
  EXPECT_EQ(settle(file.readSorted())[2].id, "new");
}

TEST_F(CorporateFileTest, AWrittenRecordHasAll19KeysReadsBackWholeAndNeverHoldsAPassword) {
  CorporateConnection c = officeRecord("c1", "pin-sha256:X=");
  c.group = "staff";
  c.rememberPassword = true;
  c.userNets = {"10.0.0.0/8"};
  c.channel = CorpChannelPolicy::tlsOnly;
  // The extra 123456 microseconds have a part below a millisecond, which would be lost if the time
  // went through Qt alone.
  c.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) + 123456us;
  settle(file.upsert(c));
  file.setSavedPassword("c1", "s3cret-pw");
  const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(fileText())).object();
  EXPECT_EQ(root.value("version").toInt(), 1);
  const QJsonObject item = root.value("items").toArray()[0].toObject();
  // Absent optionals are written as null, so the number of keys does not depend on what is set.
  EXPECT_EQ(item.keys().size(), 19);
  EXPECT_TRUE(item.value("caPem").isNull());
  EXPECT_EQ(item.value("createdAt").toString(), "2026-01-01T00:00:00.123456Z");
  // Searches the raw text rather than known keys, so the password would be found wherever it had
  // been written.
  EXPECT_EQ(fileText().find("s3cret-pw"), std::string::npos);
  // Uses the record's defaulted ==, so a field forgotten in toJson or fromJson shows up here once
  // its value differs from the default.
  EXPECT_EQ(settle(file.readAll())[0], c);
  EXPECT_EQ(corporateTimeText(epoch()), "1970-01-01T00:00:00.000Z");

  EXPECT_TRUE(c.toProfile().tls_only);
  EXPECT_FALSE(officeRecord("x").toProfile().tls_only);
  EXPECT_EQ(c.toProfile("pw").password, "pw");
  EXPECT_FALSE(c.toProfile().password);
}

TEST_F(CorporateFileTest, SavedPasswordsLiveInTheSecureStoreAndAnEmptyOneIsDeleted) {
  file.setSavedPassword("c1", "pw");
  EXPECT_EQ(secrets->entries.at("corp_password_c1"), "pw");
  EXPECT_EQ(file.readSavedPassword("c1"), "pw");
  // An empty password and nullopt both mean "forget it": the entry is removed rather than stored
  // as an empty string.
  file.setSavedPassword("c1", "");
  EXPECT_FALSE(secrets->entries.contains("corp_password_c1"));
  file.setSavedPassword("c1", "pw");
  file.setSavedPassword("c1", std::nullopt);
  EXPECT_FALSE(file.readSavedPassword("c1"));
}

TEST(CorporateConnectionTexts, FailuresMapToTheirKeysAndTexts) {
  using F = bridge::CorpFailure;
  const auto en = std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
  EXPECT_EQ(corporateFailureKind({F::UntrustedCertificate{"p"}}), "pin_mismatch");
  // Disabled has no key of its own in the statistics, though it does have its own user text.
  EXPECT_EQ(corporateFailureKind({F::Disabled{}}), "other");
  EXPECT_EQ(corpFailureText(*en, {F::NoRuntime{}}), "The tunnel for corporate networks did not start — try again");
  EXPECT_EQ(corpFailureText(*en, {F::Protocol{"bad frame"}}), "Protocol error: bad frame");
  EXPECT_EQ(corpChannelKey({bridge::CorpChannel::Tls{bridge::CorpTlsReason::unavailable}}), "tls_dtls_failed");
  // While TLS is still starting the reason is not settled, so there is no key to report yet.
  EXPECT_FALSE(corpChannelKey({bridge::CorpChannel::Tls{bridge::CorpTlsReason::starting}}));
  // An ordinary exception becomes Protocol with its text, the address replaced, while a corporate
  // WgError below gives back the failure it carries.
  EXPECT_EQ(corpErrorFailure(std::make_exception_ptr(std::runtime_error("gone at https://x.example/a"))),
            (F{F::Protocol{"gone at <url>"}}));
  EXPECT_EQ(corpErrorFailure(std::make_exception_ptr(
                bridge::WgErrorException(bridge::WgError{bridge::WgError::Corp{{F::Refused{}}}}))),
            (F{F::Refused{}}));
}

TEST(PreviousServerPin, TellsAChangedKeyFromAFirstOne) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  } cases[] = {{std::nullopt, std::nullopt}, {"  ", std::nullopt}, {" shown ", std::nullopt}, {" old ", "old"}};
  for (const auto& c : cases) EXPECT_EQ(previousServerPin(officeRecord("a", c.stored), "shown"), c.expected);
}

}  // namespace
}  // namespace vexo::app::corporate
