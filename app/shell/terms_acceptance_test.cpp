// The terms record: which texts count as accepted, what an acceptance
// writes, and that a failed write is reported instead of swallowed.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <fstream>

#include "app/shell/terms_acceptance.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

TEST(TermsText, OnlyAnObjectWithTheCurrentVersionIsAccepted) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // The version has to be a JSON string inside an object: the right date in an array or a number
  // with the same digits does not count.
  const Case cases[] = {
      {R"({"version": "2026-11-25", "acceptedAt": "2026-12-01T10:00:00.000Z"})", true},
      {R"({"version": "2026-11-25"})", true},  // no acceptedAt: still accepted
      {R"({"version": "2025-01-01"})", false},
      {R"(["2026-11-25"])", false},
      {R"({"version": 20261125})", false},
      {R"({})", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(termsTextAccepted(QString::fromUtf8(c.text)), c.accepted) << c.text;
}

class TermsAcceptanceFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { uikit::testing::qt_test_app(); }
  std::filesystem::path file() const { return std::filesystem::path(dir.path().toStdString()) / "terms.json"; }
  TermsAcceptance model() const {
    const auto path = file();
    // The path is captured by value, so the model does not depend on the fixture. The clock stands
    // still, which lets a test expect the exact time text.
    return TermsAcceptance(
        [path] { return path; },
        [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1764064800123)); });
  }
  QTemporaryDir dir;
};

TEST_F(TermsAcceptanceFile, AMissingOrDamagedFileIsNotAccepted) {
  EXPECT_FALSE(model().termsAccepted().get());
  // The temporary stream closes at the end of this statement, so the cut-off record is on disk
  // before the next read.
  std::ofstream(file()) << "{\"version\": \"2026-11-2";
  EXPECT_FALSE(model().termsAccepted().get());
  // A folder in the file's place cannot be read: not accepted, no failure.
  std::filesystem::remove(file());
  // The file had to go first, since a folder cannot be created where a file stands.
  std::filesystem::create_directory(file());
  auto pending = model().termsAccepted();
  // Asked before get() to tell a plain "no" from a call that failed.
  EXPECT_FALSE(pending.failed());
  EXPECT_FALSE(pending.get());
}

TEST_F(TermsAcceptanceFile, AcceptingWritesTheVersionAndAUtcTimeThenReadsAsAccepted) {
  model().recordTermsAcceptance().get();
  std::ifstream in(file());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
  // keys() comes back sorted, so this checks the set of keys and not the order they were written
  // in.
  EXPECT_EQ(record.keys(), (QStringList{"acceptedAt", "version"}));
  EXPECT_EQ(record.value("version").toString(), "2026-11-25");
  EXPECT_EQ(record.value("acceptedAt").toString(), "2025-11-25T10:00:00.123Z");
  EXPECT_TRUE(model().termsAccepted().get());
}

TEST_F(TermsAcceptanceFile, AFailedWriteFailsTheCall) {
  // Its parent, "file", is created below as a regular file, so no folder can be made there and the
  // record has nowhere to go.
  const std::filesystem::path blocked = std::filesystem::path(dir.path().toStdString()) / "file" / "terms.json";
  std::ofstream(blocked.parent_path()) << "a file where the folder should be";
  TermsAcceptance terms([blocked] { return blocked; });
  auto pending = terms.recordTermsAcceptance();
  // The failure must be there at once; the test runs no event loop to wait for it.
  ASSERT_TRUE(pending.ready());
  EXPECT_TRUE(pending.failed());
}

}  // namespace
}  // namespace vexo::app::shell
