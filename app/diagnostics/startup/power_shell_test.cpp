// The PowerShell helpers: where PowerShell lives, what it is handed, and a
// run's three endings (an answer, no start, no answer within the limit).
// Also the recording stand-in of the elevated start.

#include "app/diagnostics/startup/power_shell.hpp"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/diagnostics/startup/hand_over.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "platform/testing/env_var.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::app::diagnostics {
namespace {

using platform::testing::EnvVar;

TEST(PowerShell, PathFollowsSystemRootThenWindir) {
  const struct {
    const char* systemRoot;
    const char* windir;
    std::string path;
  } cases[] = {
      {"D:\\Win", "E:\\Other", "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {nullptr, "E:\\Other", "E:\\Other\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"", "", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  for (const auto& c : cases) {
    EnvVar root("SystemRoot", c.systemRoot);
    EnvVar windir("windir", c.windir);
    EXPECT_EQ(powerShellPath(), c.path);
  }
}

TEST(PowerShell, TheScriptGoesEncodedAsUtf16AndStopsAtItsFirstError) {
  const std::string script = "Write-Output 'caf\xC3\xA9 \xF0\x9F\x94\x92'";  // BMP and a surrogate pair
  const auto args = encodedPowerShellArguments(script);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 3)),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(args[3]),
                                                  QByteArray::AbortOnBase64DecodingErrors);
  ASSERT_EQ(bytes.size() % 2, 0);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), '$');  // low byte first
  EXPECT_EQ(bytes[1], '\0');
  const QString decoded = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
  EXPECT_EQ(decoded.toStdString(), "$ErrorActionPreference='Stop'\n" + script);
  EXPECT_EQ(args[3].size() % 4, 0u);  // padded
}

struct RunRig {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::vector<std::string> log;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  bridge::Promise<PowerShellResult> ended;
  int stops = 0;

  PowerShellRun run(bool throws = false) {
    PowerShellRun r;
    r.timers = tunnels::clockTimers(clock);
    r.log = [this](const std::string& line) { log.push_back(line); };
    r.starter = [this, throws](const std::filesystem::path& p, const std::vector<std::string>& a) {
      program = p;
      arguments = a;
      if (throws) throw std::runtime_error("no such program");
      return StartedProcess{ended.future(), [this] { ++stops; }};
    };
    return r;
  }
};

TEST(PowerShell, ARunAnswersTheExitCodeAndOutput) {
  RunRig rig;
  auto running = runPowerShell("Get-Date", std::chrono::seconds(10), rig.run());
  EXPECT_EQ(rig.program, powerShellPath());
  EXPECT_EQ(rig.arguments, encodedPowerShellArguments("Get-Date"));
  rig.clock->advance(std::chrono::seconds(9));
  ASSERT_FALSE(running.ready());
  rig.ended.set_value(PowerShellResult{3, "out\n"});
  ASSERT_TRUE(running.ready());
  ASSERT_TRUE(running.get());
  EXPECT_EQ(running.get()->exitCode, 3);
  EXPECT_EQ(running.get()->output, "out\n");
  rig.clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(rig.stops, 0);
  EXPECT_TRUE(rig.log.empty());
}

TEST(PowerShell, AHangingRunIsStoppedAtTheLimit) {
  RunRig rig;
  auto running = runPowerShell("Start-Sleep 99", std::chrono::seconds(30), rig.run());
  rig.clock->advance(std::chrono::milliseconds(29999));
  ASSERT_FALSE(running.ready());
  rig.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(running.ready());
  EXPECT_FALSE(running.get());
  EXPECT_EQ(rig.stops, 1);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"[powershell] no answer within 30 s; stopped"}));
  rig.ended.set_value(PowerShellResult{0, "late"});  // the stopped process's end changes nothing
  EXPECT_FALSE(running.get());
}

TEST(PowerShell, AStartThatFailsGivesNone) {
  {
    RunRig rig;
    auto running = runPowerShell("x", std::chrono::seconds(30), rig.run(true));
    ASSERT_TRUE(running.ready());
    EXPECT_FALSE(running.get());
    EXPECT_EQ(rig.log, (std::vector<std::string>{"[powershell] not started (runtime_error)"}));
  }
  {
    RunRig rig;
    auto running = runPowerShell("x", std::chrono::seconds(30), rig.run());
    rig.ended.set_error(std::make_exception_ptr(ProcessNotStarted()));
    ASSERT_TRUE(running.ready());
    EXPECT_FALSE(running.get());
    EXPECT_EQ(rig.log, (std::vector<std::string>{"[powershell] not started (ProcessNotStarted)"}));
  }
}

TEST(PowerShell, TheRealStarterReportsAMissingPowerShell) {
  std::vector<std::string> log;
  PowerShellRun run;
  run.log = [&](const std::string& line) { log.push_back(line); };
  auto running = runPowerShell("Get-Date", std::chrono::seconds(5), run);
  ASSERT_TRUE(testing::runUntil([&] { return running.ready(); }));
  EXPECT_FALSE(running.get());
  EXPECT_EQ(log, (std::vector<std::string>{"[powershell] not started (ProcessNotStarted)"}));
}

// ---- on the stand-in PowerShell program, through the real process start ----

// Runs scripts on the stand-in in PowerShell's place; the program path the
// runner asked for is kept, the manual clock drives the limit.
struct StandIn {
  std::filesystem::path dir;
  std::filesystem::path record;
  std::filesystem::path answers;
  std::optional<EnvVar> recordVar;
  std::optional<EnvVar> answersVar;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::filesystem::path asked;
  std::vector<std::string> log;

  StandIn(const char* name, const nlohmann::json& table)
      : dir(platform::testing::fresh_test_dir("power_shell", name)),
        record(dir / "record.json"),
        answers(dir / "answers.json") {
    std::ofstream(answers) << table.dump();
    recordVar.emplace("VEXO_STAND_IN_POWERSHELL_RECORD", record.c_str());
    answersVar.emplace("VEXO_STAND_IN_POWERSHELL_ANSWERS", answers.c_str());
  }
  PowerShellRun run() {
    PowerShellRun r;
    r.timers = tunnels::clockTimers(clock);
    r.log = [this](const std::string& line) { log.push_back(line); };
    r.starter = [this](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
      asked = program;
      return qtProcessStarter()(VEXO_STAND_IN_POWERSHELL, arguments);
    };
    return r;
  }
  nlohmann::json recorded() const {
    std::ifstream in(record);
    return nlohmann::json::parse(in, nullptr, false);
  }
  template <class T>
  T settled(bridge::Future<T> f) {
    EXPECT_TRUE(testing::runUntil([&] { return f.ready(); }));
    return f.get();
  }
};

TEST(PowerShellStandIn, TheProgramGetsTheEncodedScriptAndItsAnswerComesBack) {
  const std::string script = "Write-Output (Get-Item 'C:\\x').Length";
  StandIn ps("answer",
             {{script, {{"exit", 3}, {"output_hex", QByteArray("caf\xC3\xA9\xFF\r\n").toHex().toStdString()}}}});
  const auto result = ps.settled(runPowerShell(script, std::chrono::seconds(10), ps.run()));
  EXPECT_EQ(ps.asked, powerShellPath());
  EXPECT_EQ(ps.recorded()["arguments"], nlohmann::json(encodedPowerShellArguments(script)));
  EXPECT_EQ(ps.recorded()["command"], "$ErrorActionPreference='Stop'\n" + script);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 3);
  EXPECT_EQ(result->output, "caf\xC3\xA9\xEF\xBF\xBD\r\n");  // a malformed byte replaced, nothing trimmed
  EXPECT_TRUE(ps.log.empty());
}

TEST(PowerShellStandIn, AScriptThatHangsIsKilledAtTheLimit) {
  StandIn ps("hang", {{"*", {{"hang", true}}}});
  auto running = runPowerShell("Start-Sleep 99", std::chrono::seconds(10), ps.run());
  ASSERT_TRUE(testing::runUntil([&] { return std::filesystem::exists(ps.record); }));
  ps.clock->advance(std::chrono::milliseconds(9999));
  testing::runPending();
  ASSERT_FALSE(running.ready());
  ps.clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(ps.settled(running));
  EXPECT_EQ(ps.log, (std::vector<std::string>{"[powershell] no answer within 10 s; stopped"}));
}

TEST(FreeSpace, TheScriptQuotesTheFolderAsAWindowsPath) {
  const struct {
    const char* folder;
    const char* script;
  } cases[] = {
      {"C:/Users/O'Neil/AppData", "(New-Object IO.DriveInfo('C:\\Users\\O''Neil\\AppData')).AvailableFreeSpace"},
      {"D:/a $(Stop-Computer)/b", "(New-Object IO.DriveInfo('D:\\a $(Stop-Computer)\\b')).AvailableFreeSpace"},
      {"E:\\x\xE2\x80\x99y", "(New-Object IO.DriveInfo('E:\\x\xE2\x80\x99\xE2\x80\x99y')).AvailableFreeSpace"},
  };
  for (const auto& c : cases) EXPECT_EQ(freeSpaceScript(c.folder), c.script) << c.folder;
}

TEST(FreeSpace, OnlyACleanExitWithDigitsIsAnAnswer) {
  const std::string folder = "C:/Users/O'Neil/AppData";
  const struct {
    const char* what;
    nlohmann::json answer;
    std::optional<std::int64_t> bytes;
  } cases[] = {
      {"digits and a line end", {{"exit", 0}, {"output", "123\r\n"}}, 123},
      {"a drive of 8 TB", {{"exit", 0}, {"output", " 8796093022208 "}}, 8796093022208},
      {"empty output", {{"exit", 0}, {"output", ""}}, std::nullopt},
      {"not a number", {{"exit", 0}, {"output", "12 GB"}}, std::nullopt},
      {"the script failed", {{"exit", 1}, {"output", "123"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    StandIn ps("free", {{freeSpaceScript(folder), c.answer}});
    EXPECT_EQ(ps.settled(freeSpaceBytes(folder, ps.run())), c.bytes) << c.what;
    EXPECT_EQ(ps.recorded()["command"], "$ErrorActionPreference='Stop'\n" + freeSpaceScript(folder)) << c.what;
  }
}

TEST(FreeSpace, WithoutPowerShellTheFileSystemAnswers) {
  const auto dir = platform::testing::fresh_test_dir("power_shell", "statvfs");
  auto asking = freeSpaceBytes(dir);
  ASSERT_TRUE(asking.ready());
  ASSERT_TRUE(asking.get());
  EXPECT_GT(*asking.get(), 0);
  auto missing = freeSpaceBytes(dir / "no" / "such");
  ASSERT_TRUE(missing.ready());
  EXPECT_FALSE(missing.get());
}

TEST(ElevatedStart, ARecordFileOnlyWritesTheStartDown) {
  const auto dir = platform::testing::fresh_test_dir("power_shell", "record");
  const auto record = dir / "elevated.jsonl";
  EnvVar named(kElevatedStartRecordVariable, record.c_str());
  for (int i = 0; i < 2; ++i) {
    auto started = startElevated("/opt/vexo/setup it's.exe", {"/VERYSILENT", "/LOG=\"x\\install.log\""});
    ASSERT_TRUE(started.ready());
    EXPECT_TRUE(started.get());
  }
  std::ifstream in(record);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["program"], "/opt/vexo/setup it's.exe");
    EXPECT_EQ(json["arguments"], (nlohmann::json{"/VERYSILENT", "/LOG=\"x\\install.log\""}));
    ++lines;
  }
  EXPECT_EQ(lines, 2);
}

TEST(ElevatedStart, ARefusingRecordWritesTheStartDownAndAnswersNo) {
  const auto dir = platform::testing::fresh_test_dir("power_shell", "refuse");
  const auto record = dir / "elevated.jsonl";
  EnvVar named(kElevatedStartRecordVariable, record.c_str());
  EnvVar refuse(kElevatedStartRefuseVariable, "1");
  auto started = startElevated("/opt/vexo/setup.exe", {"/VERYSILENT"});
  ASSERT_TRUE(started.ready());
  EXPECT_FALSE(started.get());
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line)["program"], "/opt/vexo/setup.exe");
}

}  // namespace
}  // namespace vexo::app::diagnostics
