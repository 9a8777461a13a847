// The manifest reader's refusals and readings, the offer, version texts,
// the signed text and the Ed25519 check with keys of the test's own.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

#include "app/settings/update/update_manifest.hpp"
#include "app/settings/update/update_test_signing.hpp"

namespace vexo::app::settings {
namespace {

using namespace test_signing;
// The platform whose key is "windows-x64", the entry that withBuild() edits and the tests look up
// in the parsed builds.
constexpr auto kWin = UpdatePlatform::windowsX64;

// A valid document as an editable object. Tests spoil one part of it, so a refusal can be put down
// to that change.
QJsonObject goodManifest() {
  UpdateBuild b = sampleBuild();
  // 29 February exists in 2024, a leap year; the refusal cases use the same day in 2023.
  QJsonArray releases{releaseObject("1.2.3", "2024-02-29", false, {"new thing"})};
  return QJsonDocument::fromJson(QByteArray::fromStdString(manifestDocument(b, releases))).object();
}

std::string dump(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

// The refusal message of `text`, empty when it reads.
std::string refusal(const std::string& text) {
  // Only UpdateFormatError is turned into a message; an exception of another type escapes and
  // fails the calling test.
  try {
    UpdateManifest::parse(text);
    return {};
  } catch (const UpdateFormatError& e) {
    return e.what();
  }
}

// Qt's JSON objects are values: toObject() gives a copy, so the changed build has to be stored
// back into builds, and builds into the document, or the edit would be lost.
QJsonObject withBuild(const std::function<void(QJsonObject&)>& change) {
  QJsonObject m = goodManifest();
  QJsonObject builds = m["builds"].toObject();
  QJsonObject b = builds["windows-x64"].toObject();
  change(b);
  builds["windows-x64"] = b;
  m["builds"] = builds;
  return m;
}

// Does for the first release what withBuild() does for the build, with the same storing back at
// each level.
QJsonObject withRelease(const std::function<void(QJsonObject&)>& change) {
  QJsonObject m = goodManifest();
  QJsonArray releases = m["releases"].toArray();
  QJsonObject r = releases[0].toObject();
  change(r);
  releases[0] = r;
  m["releases"] = releases;
  return m;
}

TEST(UpdateManifestRead, SchemaValuesAreShownAsJsonWritesThem) {
  // Raw texts: Qt's JSON writer would turn 1.0 into 1.
  const std::string rest = R"(,"how_to_update":{},"builds":{},"releases":[]})";
  // The fourth text has no schema at all and is reported as null. 1.0 is refused although it
  // equals 1 as a number, since the message shows the number as it was written.
  const std::pair<std::string, std::string> cases[] = {{R"({"schema":1.0)" + rest, "1.0"},
                                                       {R"({"schema":"1")" + rest, "\"1\""},
                                                       {R"({"schema":2)" + rest, "2"},
                                                       {R"({"builds":{}})", "null"},
                                                       {R"({"schema":true})", "true"}};
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(refusal(text), "Update manifest: schema " + shown + " is not understood (this client reads schema 1)")
        << text;
  EXPECT_EQ(refusal("[1]"), "Update manifest: the document is not a JSON object");
  // For text that is no JSON the message is the JSON reader's own, so only its presence is
  // checked.
  EXPECT_FALSE(refusal("{\"schema\":").empty());
  EXPECT_FALSE(refusal("{\"schema\":1e400}").empty());  // overflow is the JSON reader's refusal too
}

TEST(UpdateManifestRead, RefusalsNameThePathAndProblemOfTheFirstFault) {
  struct Case {
    QJsonObject manifest;
    std::string message;
  };
  const std::string b = "Update manifest: builds.windows-x64.";
  const std::string r = "Update manifest: releases[0].";
  QJsonObject noBuilds = goodManifest();
  noBuilds["builds"] = QJsonArray();
  QJsonObject badGenerated = goodManifest();
  // A space stands where ISO 8601 needs the "T".
  badGenerated["generated_at"] = "2024-05-01 10:00:00Z";
  QJsonObject badLink = goodManifest();
  // The English link is good, so the message must come from the second one: ftp is absolute, but
  // neither http nor https.
  badLink["how_to_update"] = QJsonObject{{"en", "https://vexo.example/"}, {"ru", "ftp://vexo.example/"}};
  QJsonObject noReleases = goodManifest();
  noReleases["releases"] = QJsonObject();
  const Case cases[] = {
      {noBuilds, "Update manifest: builds is not an object"},
      {noReleases, "Update manifest: releases is not a list"},
      {badGenerated, "Update manifest: generated_at is not an ISO 8601 date-time with an offset"},
      {badLink, "Update manifest: how_to_update.ru is not an absolute http(s) link"},
      // "expires_at" is checked for presence before anything else of a build.
      {withBuild([](QJsonObject& o) {
         o.remove("expires_at");
         o.remove("version");
       }),
       b + "expires_at is missing"},
      {withBuild([](QJsonObject& o) { o["version"] = "1.2"; }), b + "version is not a version x.y.z: \"1.2\""},
      {withBuild([](QJsonObject& o) { o["build"] = ""; }), b + "build is missing or not a non-empty string"},
      {withBuild([](QJsonObject& o) { o["url"] = "https:///setup.exe"; }), b + "url is not an absolute http(s) link"},
      {withBuild([](QJsonObject& o) { o["size_bytes"] = 1.5; }), b + "size_bytes is missing or not a positive integer"},
      {withBuild([](QJsonObject& o) { o["size_bytes"] = 0; }), b + "size_bytes is missing or not a positive integer"},
      {withBuild([](QJsonObject& o) { o["sha256"] = QString(63, 'a'); }), b + "sha256 is not 64 hex characters"},
      {withBuild([](QJsonObject& o) { o["built_at"] = "2024-05-01T10:00:00"; }),
       b + "built_at is not an ISO 8601 date-time with an offset"},
      {withBuild([](QJsonObject& o) { o["expires_at"] = "2024-05-01T24:00:00Z"; }),
       b + "expires_at is not an ISO 8601 date-time with an offset"},
      {withRelease([](QJsonObject& o) {
         // Two faults at once: the message must name critical, which fixes the order of the
         // checks, critical before notes.
         o["critical"] = "no";
         o.remove("notes");
       }),
       r + "critical is not true or false"},
      {withRelease([](QJsonObject& o) { o["notes"] = QJsonArray(); }), r + "notes is not an object"},
      {withRelease([](QJsonObject& o) { o["date"] = "2024-02-30"; }), r + "date is not a calendar day YYYY-MM-DD"},
      {withRelease([](QJsonObject& o) { o["date"] = "2023-02-29"; }), r + "date is not a calendar day YYYY-MM-DD"},
      {withRelease([](QJsonObject& o) {
         // Notes in Russian alone are allowed, so reading goes on to the entry that is not a
         // string, and the path gives its index.
         o["notes"] = QJsonObject{
             {"ru", QJsonObject{{"critical", QJsonArray()}, {"new", QJsonArray()}, {"fixed", QJsonArray{7}}}}};
       }),
       r + "notes.ru.fixed[0] is not a string"},
      {withRelease([](QJsonObject& o) {
         // Both new and fixed are absent; new is reported, and an absent list gets the same
         // message as a value of the wrong type.
         o["notes"] = QJsonObject{{"en", QJsonObject{{"critical", QJsonArray()}}}};
       }),
       r + "notes.en.new is not a list"},
  };
  // Whole messages are compared, so a change of wording or of the order of checks shows up here.
  for (const auto& c : cases) EXPECT_EQ(refusal(dump(c.manifest)), c.message) << dump(c.manifest);
}

TEST(UpdateManifestRead, KeepsTheBuildAsWrittenAndTheDigestInLowerCase) {
  // Sixteen digits four times make the 64 that a SHA-256 digest needs.
  const QString upper = QStringLiteral("0123456789ABCDEF").repeated(4);
  const auto m = UpdateManifest::parse(dump(withBuild([&](QJsonObject& o) {
    o["sha256"] = upper;
    // 10:00 at +03:00 is 07:00 UTC: builtAt holds the converted time, while builtAtText keeps the
    // offset because the signed text uses it as written.
    o["built_at"] = "2024-05-01T10:00:00+03:00";
    // A signature that is not a string is kept as present but empty, which verification calls bad;
    // no signature would be called missing.
    o["signature"] = 5;
    o["extra"] = "ignored";
  })));
  const UpdateBuild& b = m.builds.at("windows-x64");
  EXPECT_EQ(b.sha256, upper.toLower());
  EXPECT_EQ(b.builtAtText, "2024-05-01T10:00:00+03:00");
  EXPECT_EQ(b.builtAt, QDateTime(QDate(2024, 5, 1), QTime(7, 0), Qt::UTC));
  // The sample's expires_at is null: the field must be there, but null stands for a build without
  // an expiry.
  EXPECT_FALSE(b.expiresAt);
  EXPECT_FALSE(b.expiresAtText);
  EXPECT_EQ(b.signature, QString());  // present but no text
  ASSERT_EQ(m.releases.size(), 1u);
  EXPECT_EQ(m.releases[0].date, QDate(2024, 2, 29));
  EXPECT_EQ(m.releases[0].notes.at("en").added, QStringList{"new thing"});
  EXPECT_EQ(m.howToUpdate.at("ru"), QUrl("https://vexo.example/#update"));
  // JSON null counts as no signature, unlike the number above.
  const auto withNullSignature = UpdateManifest::parse(
      dump(withBuild([](QJsonObject& o) { o["signature"] = QJsonValue(); })));
  EXPECT_FALSE(withNullSignature.builds.at("windows-x64").signature);
}

TEST(UpdateManifestRead, DateTimes) {
  // Offsets are taken off to get UTC: 23:59:59 at -01:30 is 01:29:59 on the next day, here 1 March
  // because 2024 has a 29 February. Hour 24, second 60 and a time without seconds are refused.
  const std::pair<const char*, std::optional<QDateTime>> cases[] = {
      {"2024-05-01T10:00:00+03:00", QDateTime(QDate(2024, 5, 1), QTime(7, 0), Qt::UTC)},
      {"2024-05-01T07:00:00.123Z", QDateTime(QDate(2024, 5, 1), QTime(7, 0, 0, 123), Qt::UTC)},
      {"2024-02-29T23:59:59-01:30", QDateTime(QDate(2024, 3, 1), QTime(1, 29, 59), Qt::UTC)},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T23:59:60Z", std::nullopt},
      {"2023-02-29T10:00:00Z", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const std::string message = refusal(dump(withBuild([&](QJsonObject& o) { o["expires_at"] = text; })));
    // A refused text has no build to look at, so its case ends with the message check.
    if (!expected) {
      EXPECT_NE(message.find("expires_at is not an ISO 8601"), std::string::npos) << text;
      continue;
    }
    ASSERT_EQ(message, "") << text;
    const auto b = UpdateManifest::parse(dump(withBuild([&](QJsonObject& o) {
                     o["expires_at"] = text;
                   }))).builds.at("windows-x64");
    EXPECT_EQ(b.expiresAt, expected) << text;
    EXPECT_EQ(b.expiresAtText, QString(text));
  }
}

TEST(UpdateVersions, ParseAndCompare) {
  EXPECT_EQ(parseVersion("1.10.0"), (VersionNumbers{1, 10, 0}));
  // The largest 64-bit value is still a version number; one more, in the list below, overflows and
  // gives none instead of wrapping round.
  EXPECT_EQ(parseVersion("9223372036854775807.0.0"), (VersionNumbers{INT64_MAX, 0, 0}));
  // The Arabic-Indic digit is a digit to Unicode, but only ASCII digits count here.
  for (const char* no : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3 ", "-1.2.3", "9223372036854775808.0.0", "1.٢.3", ""})
    EXPECT_FALSE(parseVersion(no)) << no;
  // Parts compare as numbers: 10 is above 9, though as text "1.10.0" would sort before "1.9.9".
  EXPECT_EQ(compareVersions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(compareVersions("1.2.3", "1.2.3"), 0);
  EXPECT_EQ(compareVersions("0.9.9", "1.0.0"), -1);
  // The same unreadable text makes compareVersions() throw and tryCompareVersions() return none.
  EXPECT_THROW(compareVersions("1.2.3", "1.2"), UpdateFormatError);
  EXPECT_EQ(tryCompareVersions("x", "1.2.3"), std::nullopt);
}

class UpdateOfferTest : public ::testing::Test {
 protected:
  // Goes through the document text and parse(), so a test that wants another expiry sets
  // expiresAtText, from which the reader derives expiresAt.
  UpdateManifest manifestWith(const UpdateBuild& build, const QJsonArray& releases) {
    return UpdateManifest::parse(manifestDocument(build, releases));
  }
  // A fixed clock, so the expiry tests do not depend on the day they run.
  const QDateTime now_ = QDateTime(QDate(2026, 12, 19), QTime(12, 0), Qt::UTC);
};

TEST_F(UpdateOfferTest, NewerBuildListsTheReleasesBetweenNewestFirst) {
  QJsonArray releases;
  // The list is out of order on purpose. From 1.0.8 to 1.1.0 the installed version is left out and
  // the offered one included, 1.2.0 lies beyond the offer, and 1.0.10 ranks above 1.0.9. Only
  // 1.0.10 is critical, which is enough to make the whole offer critical.
  for (const char* v : {"1.0.9", "1.1.0", "1.0.8", "1.2.0", "1.0.10"})
    releases.append(releaseObject(v, "2026-01-01", QString(v) == "1.0.10"));
  // The installed build name and time are absent: a newer version is offered without them.
  const auto offer = chooseOffer({"1.0.8", {}, {}}, manifestWith(sampleBuild("1.1.0"), releases), now_, kWin);
  ASSERT_TRUE(offer);
  QStringList versions;
  for (const auto& r : offer->releases) versions << r.version;
  EXPECT_EQ(versions, (QStringList{"1.1.0", "1.0.10", "1.0.9"}));
  EXPECT_TRUE(offer->critical);
  EXPECT_FALSE(offer->notesIncomplete);
  EXPECT_FALSE(offer->sameVersionRebuild);
}

TEST_F(UpdateOfferTest, NotesAreIncompleteWhenTwentyListedReleasesAreAllNewer) {
  // All listed releases are newer than 1.0.0, so with twenty or more the list may have been cut
  // before it reached the installed version. With 19 it counts as complete. The offer holds ten
  // releases each time, 2.0.1 to 2.0.10, as later ones lie beyond the offered version.
  for (const int count : {25, 20, 19}) {
    QJsonArray releases;
    for (int i = 1; i <= count; ++i) releases.append(releaseObject(QString("2.0.%1").arg(i), "2026-01-01"));
    const auto offer = chooseOffer({"1.0.0", {}, {}}, manifestWith(sampleBuild("2.0.10"), releases), now_, kWin);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->releases.size(), 10u);
    EXPECT_EQ(offer->notesIncomplete, count >= 20) << count;
  }
}

TEST_F(UpdateOfferTest, SameVersionIsOfferedOnlyAsALaterOtherBuild) {
  UpdateBuild rebuild = sampleBuild("1.0.8");
  rebuild.build = "b2";
  // The release is marked critical, yet a rebuild lists no releases and so is not critical: 1.0.8
  // is not newer than what is installed.
  const auto m = manifestWith(rebuild, {releaseObject("1.0.8", "2026-01-01", true)});
  const QDateTime earlier = rebuild.builtAt.addSecs(-60);
  const auto offer = chooseOffer({"1.0.8", "b1", earlier}, m, now_, kWin);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->sameVersionRebuild);
  EXPECT_TRUE(offer->releases.empty());
  EXPECT_FALSE(offer->critical);
  // From here each call breaks one condition of the offer above: the same build name, a build time
  // that is equal and not later, an unknown name, an unknown time.
  EXPECT_FALSE(chooseOffer({"1.0.8", "b2", earlier}, m, now_, kWin));
  EXPECT_FALSE(chooseOffer({"1.0.8", "b1", rebuild.builtAt}, m, now_, kWin));
  EXPECT_FALSE(chooseOffer({"1.0.8", std::nullopt, earlier}, m, now_, kWin));
  EXPECT_FALSE(chooseOffer({"1.0.8", "b1", std::nullopt}, m, now_, kWin));
}

TEST_F(UpdateOfferTest, ExpiredOlderOrUnreadableGiveNoOffer) {
  UpdateBuild b = sampleBuild("2.0.0");
  // The expiry is exactly now_, which already counts as expired; one second earlier the build is
  // still offered.
  b.expiresAtText = now_.toString(Qt::ISODate);
  const auto expiring = manifestWith(b, {});
  EXPECT_FALSE(chooseOffer({"1.0.0", {}, {}}, expiring, now_, kWin));
  EXPECT_TRUE(chooseOffer({"1.0.0", {}, {}}, expiring, now_.addSecs(-1), kWin));
  const auto m = manifestWith(sampleBuild("1.0.0"), {});
  EXPECT_FALSE(chooseOffer({"1.0.1", {}, {}}, m, now_, kWin));
  // An installed version that cannot be read gives no offer and does not throw.
  EXPECT_FALSE(chooseOffer({"dev", {}, {}}, m, now_, kWin));
}

TEST(UpdateSigningText, EightLinesAsWritten) {
  UpdateBuild b = sampleBuild();
  // The signed text holds the digest in lower case even if the build has it in upper case, but
  // takes the build time as written, without turning it into UTC.
  b.sha256 = QString(64, 'A');
  b.builtAtText = "2026-12-01T13:00:00+03:00";
  // No line feed follows the eighth line, and a build without an expiry signs the word null. Both
  // are part of the signed bytes, so changing either would invalidate existing signatures.
  EXPECT_EQ(buildSigningText(kWin, b),
            "vexotunnel-update-build-v1\nkey=windows-x64\nversion=1.2.3\nbuild=b-1.2.3\nsize_bytes=1024\nsha256=" +
                std::string(64, 'a') + "\nexpires_at=null\nbuilt_at=2026-12-01T13:00:00+03:00");
  b.expiresAtText = "2027-01-01T00:00:00Z";
  EXPECT_NE(buildSigningText(kWin, b)->find("\nexpires_at=2027-01-01T00:00:00Z\n"), std::string::npos);
  // A line feed inside a value would add a line to the signed text, so a value with any control
  // character, tab and DEL included, gives no text at all.
  for (const QString& bad : {QString("b\t1"), QString("b\n1"), QString("b") + QChar(0x7F)}) {
    b.build = bad;
    EXPECT_FALSE(buildSigningText(kWin, b));
  }
}

class UpdateSignatureTest : public ::testing::Test {
 protected:
  // The future must be ready at once: no event loop runs here to finish it later.
  BuildSignature check(const UpdateBuild& b, std::optional<std::vector<std::string>> keys) {
    auto f = verifyBuildSignature(kWin, b, std::move(keys));
    EXPECT_TRUE(f.ready());
    return f.get();
  }
  TestSigningKey first_ = TestSigningKey::make();
  TestSigningKey second_ = TestSigningKey::make();
};

TEST_F(UpdateSignatureTest, EitherKeySignsAndTamperingIsBad) {
  const std::vector<std::string> keys{first_.publicKey(), second_.publicKey()};
  UpdateBuild b = sampleBuild();
  for (const auto* key : {&first_, &second_}) {
    // The signature is not among the signed lines, so storing it in the build leaves the signed
    // text as it was.
    b.signature = QString::fromStdString(key->signBuild(kWin, b));
    EXPECT_EQ(check(b, keys), BuildSignature::valid);
  }
  // A key that does not decode is skipped, not fatal.
  EXPECT_EQ(check(b, std::vector<std::string>{"not base64!", second_.publicKey()}), BuildSignature::valid);
  // After the loop b carries the second key's signature, so the first key alone has to refuse it.
  EXPECT_EQ(check(b, std::vector<std::string>{first_.publicKey()}), BuildSignature::bad);
  UpdateBuild changed = b;
  // The size is one of the signed lines; one byte more and the old signature no longer fits.
  changed.sizeBytes += 1;
  EXPECT_EQ(check(changed, keys), BuildSignature::bad);
  changed = b;
  // The tab leaves the build without a signed text, so even a genuine signature by a listed key,
  // made over other text, is bad.
  changed.build = "b\t1";
  changed.signature = QString::fromStdString(first_.sign("vexotunnel-update-build-v1"));
  EXPECT_EQ(check(changed, keys), BuildSignature::bad);
  // With no signature the answer is missing, although the tab is still there.
  changed.signature.reset();
  EXPECT_EQ(check(changed, keys), BuildSignature::missing);
}

TEST_F(UpdateSignatureTest, OnlyCanonicalStandardBase64OfSixtyFourBytes) {
  const std::vector<std::string> keys{first_.publicKey()};
  UpdateBuild b = sampleBuild();
  // A build whose signature needs "+" or "/", so the URL-safe spelling differs.
  std::string good;
  // Each new build name changes the signed text and with it the signature, until one contains a
  // character that the URL-safe alphabet spells differently.
  for (int i = 0; good.find_first_of("+/") == std::string::npos; ++i) {
    b.build = QString("b-%1").arg(i);
    good = first_.signBuild(kWin, b);
  }
  const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(good));
  const QString urlSafe = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding));
  b.signature = QString::fromStdString(good);
  // The untouched signature must pass first; otherwise the refusals below would prove nothing
  // about spelling.
  ASSERT_EQ(check(b, keys), BuildSignature::valid);
  // 64 bytes take 88 characters with two padding signs. 65 bytes also take 88, with one, so the
  // length of the text alone cannot tell them apart. The last case is an empty signature, which is
  // bad and not missing.
  const QString cases[] = {
      QString::fromLatin1(raw.left(63).toBase64()),                        // 63 bytes
      QString::fromLatin1((raw + QByteArray(1, 'x')).toBase64()),          // 65 bytes
      QString::fromStdString(good.substr(0, 40) + " " + good.substr(40)),  // white space
      QString::fromStdString(good + "\n"),
      urlSafe,
      QString::fromStdString(good.substr(0, good.size() - 2)),  // padding dropped
      QString(),
  };
  for (const auto& s : cases) {
    b.signature = s;
    EXPECT_EQ(check(b, keys), BuildSignature::bad) << s.toStdString();
  }
}

TEST_F(UpdateSignatureTest, MissingComesFirstAndAControlCharacterInAnyFieldIsBad) {
  const std::vector<std::string> keys{first_.publicKey()};
  UpdateBuild b = sampleBuild();
  // Signed while the fields are still good, so the signature itself is well formed in the checks
  // below.
  const QString signature = QString::fromStdString(first_.signBuild(kWin, b));
  b.version = "1.2\n3";
  b.builtAtText = "not a time\r";
  b.signature.reset();
  EXPECT_EQ(check(b, keys), BuildSignature::missing);
  b.signature = signature;
  EXPECT_EQ(check(b, keys), BuildSignature::bad);
  // With the carriage return gone, the version's line feed must be enough for a refusal.
  b.builtAtText = sampleBuild().builtAtText;
  EXPECT_EQ(check(b, keys), BuildSignature::bad);  // the line feed alone
}

TEST_F(UpdateSignatureTest, ABrokenKeyIsSkippedAndALaterOneStillAccepts) {
  UpdateBuild b = sampleBuild();
  b.signature = QString::fromStdString(second_.signBuild(kWin, b));
  const std::string k = second_.publicKey();
  // In order: not Base64, a 32-byte key without its one padding sign, a leading space, an empty
  // text, and proper Base64 of 33 bytes.
  for (const std::string& broken : {std::string("not base64!"), k.substr(0, k.size() - 1), " " + k, std::string(),
                                    QByteArray(33, 'k').toBase64().toStdString()}) {
    // first_ decodes but did not sign, so the search has to pass both a broken key and a wrong one
    // before it reaches k.
    EXPECT_EQ(check(b, std::vector<std::string>{broken, first_.publicKey(), k}), BuildSignature::valid) << broken;
    EXPECT_EQ(check(b, std::vector<std::string>{broken}), BuildSignature::bad) << broken;
  }
}

TEST(StrictBase64Bytes, OnlyTheOneSpellingOfExactlyThatLength) {
  // The last byte, 0xff, fills "/" and two bits of "w"; the other four bits of "w" must be zero.
  // "x" sets one of them, and a lenient decoder would give the same bytes for both spellings.
  const QByteArray bytes = QByteArray::fromHex("fbff00ff");  // needs "+" and "/"
  const std::string good = bytes.toBase64().toStdString();   // "+/8A/w=="
  const struct {
    std::string text;
    qsizetype length;
    bool ok;
  } cases[] = {
      {good, 4, true},         {good, 3, false},        {good, 5, false}, {"-_8A_w==", 4, false},  // URL-safe letters
      {"+/8A/w", 4, false},                                                                        // padding left out
      {"+/8A/x==", 4, false},  // the same bytes with stray trailing bits
      {"+/8A /w==", 4, false}, {good + "\n", 4, false}, {"", 0, true},
  };
  for (const auto& c : cases) {
    const auto got = strictBase64Bytes(c.text, c.length);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // The empty text is a success too, with zero bytes, so the comparison is kept to the four-byte
    // cases.
    if (got && c.length == 4) {
      EXPECT_EQ(*got, bytes);
    }
  }
}

TEST_F(UpdateSignatureTest, NoBuiltInKeysMeansNothingIsValid) {
  // A value left in the environment would add keys and change the first result.
  qunsetenv("VEXO_UPDATE_KEYS");
  UpdateBuild b = sampleBuild();
  b.signature = QString::fromStdString(first_.signBuild(kWin, b));
  // The test's key is none of the build's own (by default there are none).
  EXPECT_EQ(check(b, std::nullopt), BuildSignature::bad);
  // Keys are separated by commas, the space after one is dropped, and the order is kept.
  qputenv("VEXO_UPDATE_KEYS", QByteArray::fromStdString(second_.publicKey() + ", " + first_.publicKey()));
  EXPECT_EQ(builtInUpdateKeys(), (std::vector<std::string>{second_.publicKey(), first_.publicKey()}));
  // The variable set a moment ago already counts, and b was signed by the key listed second, so
  // the whole list is tried.
  EXPECT_EQ(check(b, std::nullopt), BuildSignature::valid);
  // The environment belongs to the whole process; without this, later tests would still see these
  // keys.
  qunsetenv("VEXO_UPDATE_KEYS");
}

}  // namespace
}  // namespace vexo::app::settings
