// A WireGuard import as the import screen makes it: the core reads the text
// (parse_wg_conf), the entry gets a new id, the endpoint as its preview and
// the time of the import, and the text goes to the secure store only.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QUuid>
#include <QtGlobal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/bridge/core_api.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using testing::runUntil;

// Both key texts go into the WireGuard text and into the fake core's answer, so the search at the
// end of the test can look for these exact strings.
constexpr const char* kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
constexpr const char* kPresharedKey = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// The values agree with the answer the test gives for parse_wg_conf. The "[Interface]" header
// matters too: the test searches for it, to catch a copy of the text that has lost its keys.
std::string wireGuardText() {
  return std::string("[Interface]\nPrivateKey = ") + kPrivateKey +
         "\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\nMTU = 1280\n\n[Peer]\n"
         "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nPresharedKey = " +
         kPresharedKey + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.com:51820\n";
}

// Reads whatever lies directly in the folder, not just tunnels.json, so a file left beside the
// list is searched as well.
std::string allFileText(const fs::path& folder) {
  std::string out;
  for (const auto& f : fs::directory_iterator(folder)) {
    std::ifstream in(f.path());
    std::stringstream s;
    s << in.rdbuf();
    out += s.str();
  }
  return out;
}

// Every debug line of the test, to look for the text in.
QStringList* gDebugLines = nullptr;
// Qt takes a plain function pointer here, which cannot capture, so the target list is reached
// through gDebugLines. While that is null, lines are dropped.
void collectDebugLine(QtMsgType, const QMessageLogContext&, const QString& line) {
  if (gDebugLines != nullptr) gDebugLines->append(line);
}

// The entry as the import builds it from the core's reading of the text.
bridge::Future<ZaviraEntry> importedEntry(const bridge::CoreApi& core, std::string text, std::string name,
                                          common::Clock& clock) {
  // The text and the name are by-value parameters and live in the coroutine frame across the wait.
  // The core and the clock are references, so the caller must keep both alive until the future has
  // settled.
  auto parsing = core.parseWgConf(text);
  const bridge::WgConfInfo info = co_await parsing;
  WireGuardZaviraEntry entry;
  // Without braces the id has 36 characters, the length the test checks.
  entry.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  entry.displayName = std::move(name);
  // The clock's time is cut to microseconds, the precision an entry stores.
  entry.createdAt = std::chrono::time_point_cast<std::chrono::microseconds>(clock.now());
  // An empty endpoint leaves the preview unset, which the file shows as null instead of "".
  if (!info.endpoint.empty()) entry.previewEndpoint = info.endpoint;
  co_return entry;
}

TEST(WireGuardImportTest, TheTextLivesOnlyUnderItsKeyAndNeverInTheListLogsOrErrors) {
  QTemporaryDir dir;
  const fs::path folder(dir.path().toStdString());
  testing::FakeCoreApi core;
  // The fake answers with this value without reading the text, so the endpoint in the stored entry
  // comes from here.
  core.answer(id::parse_wg_conf, bridge::WgConfInfo{kPrivateKey,
                                                    "pub",
                                                    kPresharedKey,
                                                    "vpn.example.com:51820",
                                                    std::nullopt,
                                                    {"0.0.0.0/0", "::/0"},
                                                    "10.0.0.2/32",
                                                    1280,
                                                    {"1.1.1.1"}});
  // 1767225600123 ms is 2026-01-01T00:00:00.123Z; the odd 123 ms show that the fraction reaches
  // the file.
  auto clock = std::make_shared<testing::ManualClock>(
      common::Clock::TimePoint(std::chrono::milliseconds(1767225600123)));
  auto secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store([&] { return folder / "tunnels.json"; }, secrets);
  ZaviraListModel list(store, clock);
  QStringList debugLines;
  gDebugLines = &debugLines;
  const auto previous = qInstallMessageHandler(collectDebugLine);

  const std::string text = wireGuardText();
  auto building = importedEntry(core.api(), text, "office.conf", *clock);
  ASSERT_TRUE(runUntil([&] { return building.ready(); }));
  const ZaviraEntry entry = building.get();
  auto saving = list.save(entry, text);
  ASSERT_TRUE(runUntil([&] { return saving.ready(); }));
  ASSERT_FALSE(saving.failed());
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::parse_wg_conf)), text);

  const std::string idText = entryId(entry);
  EXPECT_EQ(idText.size(), 36u);
  std::ifstream in(folder / "tunnels.json");
  const auto stored = nlohmann::ordered_json::parse(in);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["kind"], "wireguard");
  EXPECT_EQ(stored[0]["id"], idText);
  EXPECT_EQ(stored[0]["previewEndpoint"], "vpn.example.com:51820");
  EXPECT_EQ(stored[0]["createdAt"], "2026-01-01T00:00:00.123Z");
  // Comparing the whole map proves that the save left exactly one record, with the text unchanged
  // under the entry's key.
  EXPECT_EQ(secrets->entries, (std::map<std::string, std::string>{{"zavira_content_" + idText, text}}));

  // A failed second save (the list cannot be written) tells its error
  // without the text.
  std::string failureText;
  // Where the flag cannot be set this part is skipped, failureText stays empty and the search
  // below still covers the files and debug lines.
  if (store_testing::setFolderImmutable(folder, true)) {
    auto again = list.save(entry, text);
    EXPECT_TRUE(runUntil([&] { return again.ready(); }));
    // The flag is cleared before the ASSERT, which may leave the test early; a folder still
    // immutable could not be removed by QTemporaryDir.
    store_testing::setFolderImmutable(folder, false);
    ASSERT_TRUE(again.failed());
    failureText = diagnostics::errorLogText(again.error()).toStdString();
    EXPECT_FALSE(failureText.empty());
  }

  qInstallMessageHandler(previous);
  gDebugLines = nullptr;
  const std::string everywhere = allFileText(folder) + failureText + debugLines.join('\n').toStdString();
  // The secure storage is a fake held in memory, so its copy of the text is not part of the
  // searched files.
  for (const std::string& secret : {std::string(kPrivateKey), std::string(kPresharedKey), std::string("[Interface]")}) {
    EXPECT_EQ(everywhere.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace vexo::app::tunnels
