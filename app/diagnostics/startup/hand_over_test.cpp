// The hand-over tasks: which tunnel comes back and how the elevated start
// is written and judged.

#include "app/diagnostics/startup/hand_over.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace vexo::app::diagnostics {
namespace {

using Lines = std::vector<std::string>;

tunnels::ZaviraEntry handOverEntry(const std::string& id) {
  tunnels::WireGuardZaviraEntry e;
  e.id = id;
  e.displayName = id;
  return e;
}

struct HandOverRig {
  std::vector<std::string> listed{"A"};
  Lines log;
  Lines connected;
  std::vector<std::vector<std::string>> corporate;

  BringBackServices services() {
    BringBackServices s;
    s.resolve = [this](const std::string& id) {
      bridge::Promise<std::optional<tunnels::ZaviraEntry>> p;
      if (std::find(listed.begin(), listed.end(), id) != listed.end()) {
        p.set_value(handOverEntry(id));
      } else {
        p.set_value(std::nullopt);
      }
      return p.future();
    };
    s.connect = [this](tunnels::ZaviraEntry e) {
      connected.push_back(tunnels::entryId(e));
      return bridge::Promise<void>().future();  // never settles: only asked for
    };
    s.switchOnCorporate = [this](std::vector<std::string> ids) {
      corporate.push_back(std::move(ids));
      bridge::Promise<void> p;
      p.set_value();
      return p.future();
    };
    s.log = [this](const std::string& l) { log.push_back(l); };
    return s;
  }
};

TEST(BringBackZavira, ATunnelNoLongerListedOnlyLogsTheSkip) {
  HandOverRig rig;
  auto done = bringBackZavira("gone", rig.services());
  ASSERT_TRUE(done.ready());
  EXPECT_TRUE(rig.connected.empty());
  EXPECT_EQ(rig.log, Lines{"update: the tunnel to bring back is not in the list; skipping"});
  // Asked for counts as done; the connect itself may take its time.
  auto asked = bringBackZavira("A", rig.services());
  EXPECT_TRUE(asked.ready());
  EXPECT_EQ(rig.connected, Lines{"A"});
}

TEST(RestoreAfterFailedRelaunch, TheMarkersTunnelThenItsCorporateConnections) {
  const shell::RecordTime at{};
  const struct {
    const char* what;
    shell::GpuRelaunchMarker marker;
    Lines connected;
    std::vector<std::vector<std::string>> corporate;
  } cases[] = {
      {"tunnel and corporate", {"A", {"c1", "c2"}, at}, {"A"}, {{"c1", "c2"}}},
      {"no tunnel was up", {std::nullopt, {"c1"}, at}, {}, {{"c1"}}},
      {"an empty tunnel id", {"", {}, at}, {}, {}},
  };
  for (const auto& c : cases) {
    HandOverRig rig;
    auto done = restoreAfterFailedRelaunch(c.marker, rig.services());
    ASSERT_TRUE(done.ready()) << c.what;
    EXPECT_FALSE(done.failed()) << c.what;
    EXPECT_EQ(rig.connected, c.connected) << c.what;
    EXPECT_EQ(rig.corporate, c.corporate) << c.what;
    EXPECT_TRUE(rig.log.empty()) << c.what;
  }
}

TEST(ElevatedStart, TheScriptQuotesThePathAndTheArguments) {
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    std::string script;
  } cases[] = {
      {"no arguments",
       "C:/Program Files/Vexo/setup.exe",
       {},
       "Start-Process -FilePath 'C:\\Program Files\\Vexo\\setup.exe' -Verb RunAs"},
      {"an apostrophe in the path",
       "C:/Users/O'Neil/setup.exe",
       {},
       "Start-Process -FilePath 'C:\\Users\\O''Neil\\setup.exe' -Verb RunAs"},
      {"arguments as one string",
       "C:/u/setup.exe",
       {"/S", "/D=it's"},
       "Start-Process -FilePath 'C:\\u\\setup.exe' -ArgumentList '/S /D=it''s' -Verb RunAs"},
      {"a subexpression in a folder name stays text",
       "C:/Users/a'$(Remove-Item C:)/setup.exe",
       {"/LOG=\"C:\\Users\\a'$(x)\\install.log\""},
       "Start-Process -FilePath 'C:\\Users\\a''$(Remove-Item C:)\\setup.exe' -ArgumentList "
       "'/LOG=\"C:\\Users\\a''$(x)\\install.log\"' -Verb RunAs"},
      {"typographic quotation marks",
       "C:/\xE2\x80\x98x\xE2\x80\x9B.exe",
       {},
       "Start-Process -FilePath 'C:\\\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x9B\xE2\x80\x9B.exe' -Verb RunAs"},
  };
  for (const auto& c : cases) EXPECT_EQ(elevatedStartScript(c.program, c.arguments), c.script) << c.what;
  EXPECT_EQ(powerShellQuote("\xE2\x80\x9C"), "'\xE2\x80\x9C'");  // a double mark stays single
}

TEST(ElevatedStart, OnlyARunEndingWithCodeZeroIsASuccess) {
  const struct {
    const char* what;
    std::optional<int> code;
    bool throws;
    bool ok;
  } cases[] = {
      {"exit 0", 0, false, true},
      {"exit 1", 1, false, false},
      {"not started or timed out", std::nullopt, false, false},
      {"the starter failed", 0, true, false},
  };
  for (const auto& c : cases) {
    ElevatedStart seen;
    ElevatedStarter starter = [&](const ElevatedStart& start) -> bridge::Future<std::optional<int>> {
      seen = start;
      if (c.throws) throw std::runtime_error("no starter");
      bridge::Promise<std::optional<int>> p;
      p.set_value(c.code);
      return p.future();
    };
    auto started = startElevated("/opt/vexo/setup", {"--quiet"}, starter, std::chrono::seconds(30));
    ASSERT_TRUE(started.ready()) << c.what;
    EXPECT_EQ(started.get(), c.ok) << c.what;
    EXPECT_EQ(seen.limit, std::chrono::seconds(30)) << c.what;
    EXPECT_EQ(seen.script, "Start-Process -FilePath '\\opt\\vexo\\setup' -ArgumentList '--quiet' -Verb RunAs")
        << c.what;
  }
}

}  // namespace
}  // namespace vexo::app::diagnostics
