// The installer's signer check and the silent install: what runs in which
// order, what is brought back when the start does not happen, the limits,
// and the signer read end to end over a signed PE file.

#include "app/settings/update/update_installer.hpp"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "platform/installer_signature.hpp"
#include "platform/testing/env_var.hpp"
#include "platform/testing/signed_pe.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::app::settings {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for bytes above 0x7F.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What PowerShell would be handed: the decoded -EncodedCommand.
std::string decodedCommand(const std::vector<std::string>& arguments) {
  // The script is read from the last argument, so the list must not be empty; the caller asserts
  // that first. The decoded bytes are UTF-16, two to a code unit, hence the size divided by 2.
  // Reading them in place as char16_t assumes a little-endian machine, which is the byte order
  // PowerShell expects for an encoded command.
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(arguments.back()));
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2).toStdString();
}

// The folders end in no separator, in one slash and in three backslashes, and each must still give
// a single backslash before install.log. Forward slashes turn into backslashes even in a Linux
// path, because the switch is written for a Windows installer.
TEST(InstallerArguments, TheLogSwitchHasOneBackslashBeforeTheFile) {
  const struct {
    const char* folder;
    const char* log;
  } cases[] = {
      {"C:/Users/a/AppData/updates", "/LOG=\"C:\\Users\\a\\AppData\\updates\\install.log\""},
      {"C:/Users/a/AppData/updates/", "/LOG=\"C:\\Users\\a\\AppData\\updates\\install.log\""},
      {"C:\\Users\\a\\updates\\\\\\", "/LOG=\"C:\\Users\\a\\updates\\install.log\""},
      {"/home/a/.local/share/vexo-zavira/updates",
       "/LOG=\"\\home\\a\\.local\\share\\vexo-zavira\\updates\\install.log\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installerArguments(c.folder),
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/VEXOUPDATE", c.log}))
        << c.folder;
}

// Inside a single-quoted PowerShell string only the quote itself is special, and a doubled quote
// stands for one. So $(Remove-Item C:) stays plain text as long as the quote before it is doubled.
// PowerShell also takes the typographic quote U+2019, the bytes E2 80 99 here, as a closing quote,
// which is why the third case expects that one doubled too.
TEST(SignerScript, QuotesInThePathReachPowerShellDoubled) {
  const struct {
    const char* path;
    const char* line;
  } cases[] = {
      {"C:/Users/O'Neil/setup.exe", "$f='C:\\Users\\O''Neil\\setup.exe'\n"},
      {"C:/a'$(Remove-Item C:)/setup.exe", "$f='C:\\a''$(Remove-Item C:)\\setup.exe'\n"},
      {"C:/Users/Ann\xE2\x80\x99s files/setup.exe", "$f='C:\\Users\\Ann\xE2\x80\x99\xE2\x80\x99s files\\setup.exe'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> handed;
    diagnostics::PowerShellRun run;
    // Stands in for the process start: it keeps the arguments and reports exit code 0 with no
    // output, so the test sees what PowerShell would be handed without running it.
    run.starter = [&](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
      EXPECT_EQ(program, diagnostics::powerShellPath());
      handed = arguments;
      return diagnostics::StartedProcess{shell::readyFuture(diagnostics::PowerShellResult{0, ""}), [] {}};
    };
    run.log = [](const std::string&) {};
    // This timer does not fire: its promise is gone at once and the future stays unready. The
    // limit therefore plays no part in this test.
    auto reading = readSignerThumbprint(c.path, powerShellSignerRunner(run), 30s, [](std::chrono::milliseconds) {
      return bridge::Future<void>(bridge::Promise<void>().future());
    });
    // Must stop the test here, since decodedCommand reads the last element of the list.
    ASSERT_FALSE(handed.empty()) << c.path;
    // The runner is expected to put one line before the script. With the preference set to Stop, a
    // PowerShell error ends the script instead of letting it run on to a later print.
    EXPECT_EQ(decodedCommand(handed), "$ErrorActionPreference='Stop'\n" + signerScript(c.path)) << c.path;
    // rfind with position 0 can only match at the very start, so this checks that the script
    // begins with the quoted path line.
    EXPECT_EQ(signerScript(c.path).rfind(c.line, 0), 0u) << c.path;
  }
}

// Output counts only together with exit code 0: "abc" with code 1 is no answer. Trimming removes
// the spaces and the line end around "  AbC123\r\n" but leaves the letter case alone, so comparing
// without regard to case is left to the signer check. Blank output gives none rather than an empty
// string.
TEST(ReadSignerThumbprint, OnlyACleanExitWithOutputIsAnAnswer) {
  using diagnostics::PowerShellResult;
  const struct {
    const char* what;
    std::optional<PowerShellResult> run;
    std::optional<std::string> answer;
  } cases[] = {
      {"printed", PowerShellResult{0, "  AbC123\r\n"}, "AbC123"},
      {"failed", PowerShellResult{1, "abc"}, std::nullopt},
      {"printed nothing", PowerShellResult{0, " \n"}, std::nullopt},
      {"not started", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<testing::ManualClock>();
    SignerScriptRunner runner = [&](const std::filesystem::path&, const std::string&, std::chrono::milliseconds) {
      return shell::readyFuture(c.run);
    };
    auto reading = readSignerThumbprint("C:/u/setup.exe", runner, 30s, tunnels::clockTimers(clock));
    // The clock has not moved, so a runner that has already answered must settle the read at once,
    // without waiting for the timer.
    ASSERT_TRUE(reading.ready()) << c.what;
    EXPECT_EQ(reading.get(), c.answer) << c.what;
  }
}

TEST(ReadSignerThumbprint, AHangingReadEndsAtItsLimit) {
  auto clock = std::make_shared<testing::ManualClock>();
  // Held for the whole test and not settled, so that only the timer can end the read.
  bridge::Promise<std::optional<diagnostics::PowerShellResult>> never;
  std::chrono::milliseconds given{};
  SignerScriptRunner runner = [&](const std::filesystem::path&, const std::string&, std::chrono::milliseconds limit) {
    given = limit;
    return never.future();
  };
  auto reading = readSignerThumbprint("C:/u/setup.exe", runner, 30s, tunnels::clockTimers(clock));
  // The limit is used twice: the runner is handed it to bound its own work, and the read keeps a
  // timer of the same length for a runner that does not answer. At 29 s the read is still open,
  // and one second more ends it with none.
  EXPECT_EQ(given, 30s);
  clock->advance(29s);
  ASSERT_FALSE(reading.ready());
  clock->advance(1s);
  ASSERT_TRUE(reading.ready());
  EXPECT_EQ(reading.get(), std::nullopt);
}

TEST(BuiltInSignerThumbprints, TheEnvironmentNamesThemForARun) {
  const std::string good(64, 'a');
  {
    // The entry has spaces around it and is in upper case, so the expected value shows both
    // trimming and lower-casing. The second entry is not 64 hexadecimal digits and is dropped
    // without spoiling the first. The enclosing block ends this override before the next one
    // begins.
    platform::testing::EnvVar signer("VEXO_UPDATE_SIGNER", (" " + upper(good) + " ,not-a-digest").c_str());
    EXPECT_EQ(builtInSignerThumbprints(), (std::vector<std::string>{good}));
  }
  platform::testing::EnvVar none("VEXO_UPDATE_SIGNER", nullptr);
  EXPECT_TRUE(builtInSignerThumbprints().empty());  // the default build trusts no installer
}

// ---- the install ----

struct InstallRig {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  Lines log;
  Lines events;
  // Emplaced by a test that wants one stop step to hang; the test then settles it by hand to play
  // a late finish. While it is empty both steps settle at once.
  std::optional<bridge::Promise<void>> slowStep;  // the switch-off's, or the disconnect's
  bool slowDisconnect = false;
  bool signerAnswers = true;
  // Matches the expected thumbprint set in options(), so a rig left as it is passes the signer
  // check. A test changes this value to get a refusal.
  std::optional<std::string> signer = std::string(64, 'b');
  bool startResult = true;
  bool startThrows = false;
  bool startHangs = false;  // the elevation prompt is never answered
  bool reconnectFails = false;
  std::vector<std::string> startArguments;
  std::vector<std::string> broughtBack;
  int exits = 0;

  // Every callback records its call in events, which is how the tests compare the order of the
  // steps. The callbacks capture this, so the rig must outlive the installer built from these
  // options and must not be moved; the switches are read when a step runs, not when the options
  // are made.
  WindowsUpdateInstallerOptions options() {
    WindowsUpdateInstallerOptions o;
    o.clock = clock;
    o.log = [this](const std::string& line) { log.push_back(line); };
    o.updateFolder = "C:/data/updates/";
    // Upper case on purpose, while the signer above is lower case: each install that gets as far
    // as the start also shows that the comparison ignores case.
    o.expectedThumbprints = std::vector<std::string>{upper(std::string(64, 'b'))};
    o.corporateSwitchOff = [this] {
      events.push_back("switch-off");
      if (slowStep && !slowDisconnect) return slowStep->future();
      return shell::settledFuture();
    };
    o.disconnect = [this] {
      events.push_back("disconnect");
      if (slowStep && slowDisconnect) return slowStep->future();
      return shell::settledFuture();
    };
    o.signerReader = [this](const std::filesystem::path& installer) {
      events.push_back("signer " + installer.string());
      // The promise dies with this statement and nothing can settle its future, which stands for a
      // reader that gives no answer.
      if (!signerAnswers) return bridge::Promise<std::optional<std::string>>().future();
      return shell::readyFuture(signer);
    };
    o.startElevated = [this](std::filesystem::path program, std::vector<std::string> arguments) {
      events.push_back("start " + program.string());
      startArguments = arguments;
      // Thrown from the call itself, before there is a future. The install has to handle this as
      // well as a future that fails.
      if (startThrows) throw std::runtime_error("no PowerShell");
      if (startHangs) return bridge::Promise<bool>().future();
      return shell::readyFuture(startResult);
    };
    o.exit = [this] {
      events.push_back("exit");
      ++exits;
    };
    o.reconnect = [this](std::string id) {
      events.push_back("reconnect " + id);
      // Unlike startThrows this failure arrives through the future, the way a detached step would
      // report it.
      if (reconnectFails) return bridge::Future<void>::failure(std::make_exception_ptr(std::logic_error("gone")));
      return shell::settledFuture();
    };
    o.corporateBringBack = [this](std::vector<std::string> ids) {
      events.push_back("bring-back");
      broughtBack = ids;
      return shell::settledFuture();
    };
    return o;
  }
};

// The signer is read after both stop steps and directly before the start, so the file that was
// checked is the one about to run. Every fake settles at once, so the whole run finishes without
// moving the clock. After a successful start the program ends and nothing is reconnected.
TEST(WindowsUpdateInstaller, AStartedInstallEndsTheProgram) {
  InstallRig rig;
  WindowsUpdateInstaller installer(rig.options());
  auto installing = installer.run("C:/data/updates/setup.exe", {"c1", ""}, "z1");
  ASSERT_TRUE(installing.ready());
  EXPECT_EQ(installing.get(), std::nullopt);
  EXPECT_EQ(rig.events, (Lines{"switch-off", "disconnect", "signer C:/data/updates/setup.exe",
                               "start C:/data/updates/setup.exe", "exit"}));
  EXPECT_EQ(rig.startArguments, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                          "/VEXOUPDATE", "/LOG=\"C:\\data\\updates\\install.log\""}));
  EXPECT_TRUE(rig.log.empty());
}

// All three ways of not starting must answer notStarted, leave exit uncalled and ask for the
// tunnel before the corporate connections. With another signer the start is not even attempted,
// though startResult is true. A declined elevation is an ordinary answer and is not logged, while
// an exception is logged by its type, without its message. The empty id in the list is filtered
// out, which leaves c1 and c2.
TEST(WindowsUpdateInstaller, AStartThatDidNotHappenBringsBackWhatWasSwitchedOff) {
  const struct {
    const char* what;
    bool signerOk;
    bool startResult;
    bool startThrows;
    Lines events;
    Lines log;
  } cases[] = {
      {"declined elevation",
       true,
       false,
       false,
       {"switch-off", "disconnect", "signer s.exe", "start s.exe", "reconnect z1", "bring-back"},
       {}},
      {"the start failed",
       true,
       false,
       true,
       {"switch-off", "disconnect", "signer s.exe", "start s.exe", "reconnect z1", "bring-back"},
       {"[WindowsUpdateInstaller] the start: runtime_error"}},
      {"another signer",
       false,
       true,
       false,
       {"switch-off", "disconnect", "signer s.exe", "reconnect z1", "bring-back"},
       {"[WindowsUpdateInstaller] the signer check failed just before the start; nothing was started"}},
  };
  for (const auto& c : cases) {
    InstallRig rig;
    if (!c.signerOk) rig.signer = std::string(64, 'c');
    rig.startResult = c.startResult;
    rig.startThrows = c.startThrows;
    WindowsUpdateInstaller installer(rig.options());
    auto installing = installer.run("s.exe", {"", "c1", "c2"}, "z1");
    ASSERT_TRUE(installing.ready()) << c.what;
    EXPECT_EQ(installing.get(), InstallFailure::notStarted) << c.what;
    EXPECT_EQ(rig.exits, 0) << c.what;
    EXPECT_EQ(rig.events, c.events) << c.what;
    EXPECT_EQ(rig.broughtBack, (std::vector<std::string>{"c1", "c2"})) << c.what;
    EXPECT_EQ(rig.log, c.log) << c.what;
  }
}

// An elevated start that never answers counts as not made after 600 s: the
// tunnel and the corporate connections come back.
TEST(WindowsUpdateInstaller, AnUnansweredStartEndsAfterSixHundredSeconds) {
  InstallRig rig;
  rig.startHangs = true;
  WindowsUpdateInstaller installer(rig.options());
  auto installing = installer.run("s.exe", {"c1"}, "z1");
  // The earlier steps settle at time zero, so the start's limit runs from there: 599999 ms is
  // still inside it, and 1 ms more makes the 600 s.
  rig.clock->advance(599999ms);
  EXPECT_FALSE(installing.ready());
  rig.clock->advance(1ms);
  ASSERT_TRUE(installing.ready());
  EXPECT_EQ(installing.get(), InstallFailure::notStarted);
  EXPECT_EQ(rig.exits, 0);
  EXPECT_EQ(rig.events,
            (Lines{"switch-off", "disconnect", "signer s.exe", "start s.exe", "reconnect z1", "bring-back"}));
  EXPECT_EQ(rig.log, (Lines{"[WindowsUpdateInstaller] the start did not answer within 600 s"}));
}

// Empty ids count as no ids, and an empty zaviraId as no tunnel to bring back. The corporate
// switch-off is then skipped and nothing is asked back after the failed start. The disconnect runs
// regardless, since it does not depend on the id.
TEST(WindowsUpdateInstaller, NothingOnMeansNothingToSwitchOffOrBringBack) {
  InstallRig rig;
  rig.startResult = false;
  WindowsUpdateInstaller installer(rig.options());
  auto installing = installer.run("s.exe", {"", ""}, std::string());
  ASSERT_TRUE(installing.ready());
  EXPECT_EQ(installing.get(), InstallFailure::notStarted);
  EXPECT_EQ(rig.events, (Lines{"disconnect", "signer s.exe", "start s.exe"}));
}

// Runs once with the switch-off hanging and once with the disconnect. At 14999 ms the step after
// the hanging one must not have begun, because the steps run one after another. The next
// millisecond reaches the limit, and all remaining steps up to exit happen within that single
// advance.
TEST(WindowsUpdateInstaller, AHangingStopStepIsLoggedAfterFifteenSecondsAndTheInstallGoesOn) {
  for (const bool disconnectHangs : {false, true}) {
    InstallRig rig;
    rig.slowStep.emplace();
    rig.slowDisconnect = disconnectHangs;
    WindowsUpdateInstaller installer(rig.options());
    auto installing = installer.run("s.exe", {"c1"}, std::nullopt);
    rig.clock->advance(14999ms);
    EXPECT_EQ(rig.events, (disconnectHangs ? Lines{"switch-off", "disconnect"} : Lines{"switch-off"}));
    rig.clock->advance(1ms);
    ASSERT_TRUE(installing.ready());
    EXPECT_EQ(installing.get(), std::nullopt);
    EXPECT_EQ(rig.log,
              (Lines{disconnectHangs ? "[WindowsUpdateInstaller] the disconnect took longer than 15 s; going on"
                                     : "[WindowsUpdateInstaller] the corporate switch-off took longer than 15 s; "
                                       "going on"}));
    EXPECT_EQ(rig.events.back(), "exit");
    rig.clock->advance(5s);
    rig.slowStep->set_value();  // done at 20 s: nothing more happens
    EXPECT_EQ(rig.exits, 1);
    EXPECT_EQ(rig.log.size(), 1u);
  }
}

// A check that cannot be completed answers false instead of failing. A silent reader is cut off at
// 30 s, and one that throws is logged by the exception's type; both leave a line in the log. The
// table below covers readers that do answer.
TEST(WindowsUpdateInstaller, TheSignerCheckIsBoundedAndNeverFails) {
  {
    InstallRig rig;
    rig.signerAnswers = false;
    WindowsUpdateInstaller installer(rig.options());
    auto checking = installer.checkInstallerSigner("s.exe");
    rig.clock->advance(29s);
    ASSERT_FALSE(checking.ready());
    rig.clock->advance(1s);
    ASSERT_TRUE(checking.ready());
    EXPECT_FALSE(checking.get());
    EXPECT_EQ(rig.log, (Lines{"[WindowsUpdateInstaller] the signer check did not answer within 30 s"}));
  }
  {
    InstallRig rig;
    auto options = rig.options();
    options.signerReader = [](const std::filesystem::path&) -> bridge::Future<std::optional<std::string>> {
      throw std::invalid_argument("bad path");
    };
    WindowsUpdateInstaller installer(options);
    auto checking = installer.checkInstallerSigner("s.exe");
    ASSERT_TRUE(checking.ready());
    EXPECT_FALSE(checking.get());
    EXPECT_EQ(rig.log, (Lines{"[WindowsUpdateInstaller] the signer check: invalid_argument"}));
  }
  // The answer is trimmed and compared without regard to case against each expected entry, so a
  // match in second place is enough. An empty expected list lets nothing pass. An empty answer
  // must not match an empty expected entry, or a reader that found no signer could pass.
  const struct {
    std::optional<std::string> answer;
    std::vector<std::string> expected;
    bool ok;
  } cases[] = {
      {" " + upper(std::string(64, 'b')) + "\n", {std::string(64, 'b')}, true},
      {std::string(64, 'b'), {std::string(64, 'a'), upper(std::string(64, 'b'))}, true},
      {std::string(64, 'b'), {}, false},
      {std::string(), {std::string()}, false},
      {std::nullopt, {std::string(64, 'b')}, false},
  };
  for (const auto& c : cases) {
    InstallRig rig;
    rig.signer = c.answer;
    auto options = rig.options();
    options.expectedThumbprints = c.expected;
    // The installer is a temporary and is destroyed at the end of this statement, before the
    // answer is read, so the returned future has to stand on its own.
    auto checking = WindowsUpdateInstaller(options).checkInstallerSigner("s.exe");
    ASSERT_TRUE(checking.ready());
    EXPECT_EQ(checking.get(), c.ok) << c.answer.value_or("none");
  }
}

// Bringing the tunnel back is started without waiting, so its failure cannot change what run
// answers: the result is still notStarted and the failure only adds a log line.
TEST(WindowsUpdateInstaller, ADetachedStepsLaterFailureIsLogged) {
  InstallRig rig;
  rig.startResult = false;
  rig.reconnectFails = true;
  WindowsUpdateInstaller installer(rig.options());
  auto installing = installer.run("s.exe", {}, "z1");
  ASSERT_TRUE(installing.ready());
  EXPECT_EQ(installing.get(), InstallFailure::notStarted);
  EXPECT_EQ(rig.log, (Lines{"[WindowsUpdateInstaller] the reconnect: logic_error"}));
}

// ---- the signer read over real files ----

class SignedInstaller : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir_ / name;
    platform::testing::write_bytes(path, bytes);
    return path;
  }
  // Leaves the signer reader and the clock at their defaults, so the read goes through the
  // platform's own code. That work settles through the Qt loop, which runUntil keeps turning. The
  // temporary installer is gone while the read is still under way, so a pending check must not
  // rely on the object it was called on.
  bool check(const std::filesystem::path& file) {
    WindowsUpdateInstallerOptions options;
    options.log = [this](const std::string& line) { log_.push_back(line); };
    options.expectedThumbprints = std::vector<std::string>{
        upper(platform::certificate_thumbprint(publisher_.certificate_der()))};
    auto checking = WindowsUpdateInstaller(options).checkInstallerSigner(file);
    EXPECT_TRUE(testing::runUntil([&] { return checking.ready(); }));
    // EXPECT_TRUE does not leave the function, so readiness is asked again before get; a check
    // that did not finish counts as not passed.
    return checking.ready() && checking.get();
  }

  std::filesystem::path dir_ = platform::testing::fresh_test_dir("update_installer", "signed");
  platform::testing::TestSigner publisher_{"Vexo Test Publisher"};
  platform::testing::TestSigner stranger_{"Someone Else"};
  Lines log_;
};

TEST_F(SignedInstaller, OnlyThePublishersSignaturePasses) {
  platform::testing::PeShape pe32;
  pe32.pe32_plus = false;
  // Its directory entry claims a certificate table one byte above the limit, so the file must be
  // refused although the publisher signed it.
  platform::testing::PeShape huge;
  huge.directory_size = platform::kMaxCertificateTable + 1;
  EXPECT_TRUE(check(write("publisher.exe", platform::testing::signed_pe_file(publisher_))));
  EXPECT_TRUE(check(write("publisher32.exe", platform::testing::signed_pe_file(publisher_, pe32))));
  EXPECT_FALSE(check(write("stranger.exe", platform::testing::signed_pe_file(stranger_))));
  EXPECT_FALSE(check(write("unsigned.exe", platform::testing::pe_file(std::nullopt))));
  EXPECT_FALSE(check(write("huge.exe", platform::testing::signed_pe_file(publisher_, huge))));
  EXPECT_FALSE(check(dir_ / "missing.exe"));
  // A foreign, absent or oversized signature and even a missing file are plain negative answers,
  // not errors, so none of them may leave a log line.
  EXPECT_TRUE(log_.empty());
}

// Goes through readSignerThumbprint with its default runner and timers, so the value itself is
// compared here and not just whether a check passed.
TEST_F(SignedInstaller, TheReadAnswersTheSignersThumbprint) {
  const auto file = write("publisher.exe", platform::testing::signed_pe_file(publisher_));
  auto reading = readSignerThumbprint(file);
  ASSERT_TRUE(testing::runUntil([&] { return reading.ready(); }));
  EXPECT_EQ(reading.get(), platform::certificate_thumbprint(publisher_.certificate_der()));
}

}  // namespace
}  // namespace vexo::app::settings
