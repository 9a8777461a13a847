/*
 * Exercises the pipe-path parser and the platform's pipe service with real sockets in temporary
 * folders. The fixture installs a fake user environment, and runtime_dir() points XDG_RUNTIME_DIR
 * at a folder of the wanted mode, so it has to run before create(). The tests then look at file
 * modes, leftover sockets, refused folders and peer credentials from the outside, through the file
 * system and client connections.
 */
#include "platform/local_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/fake/fake_user_environment.hpp"
#include "platform/testing/test_files.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

// The zeroed structure and the limit of one byte less than sun_path keep the path terminated; a
// longer path would be cut short.
sockaddr_un address(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// 0 on success, else errno.
int connect_to(const fs::path& p, UniqueFd& s) {
  s = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = address(p);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Gives each test its own fake environment and its own base folder, and puts the platform's
// environment back afterwards.
class LocalPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_shared<FakeUserEnvironment>();
    set_user_environment(env_);
  }
  void TearDown() override {
    set_user_environment(nullptr);
    fs::remove_all(base_);
  }
  // Under a short base: a socket path has room for about 100 bytes.
  fs::path runtime_dir(const std::string& name, unsigned mode = 0700) {
    // The base is made on the first call and shared by later calls in the same test, so their
    // folders are siblings.
    if (base_.empty()) {
      char base[] = "/tmp/vexo-pipe-XXXXXX";
      // mkdtemp makes the folder 0700; the wider mode set next lets another user pass through it,
      // which the peer test needs.
      if (::mkdtemp(base) != nullptr) base_ = base;
      ::chmod(base_.c_str(), 0755);
    }
    fs::path dir = base_ / name;
    fs::create_directory(dir);
    ::chmod(dir.c_str(), mode);
    // The latest call wins: create() uses the folder made last.
    env_->set_variable("XDG_RUNTIME_DIR", dir.string());
    return dir;
  }
  std::shared_ptr<FakeUserEnvironment> env_;
  fs::path base_;
  std::shared_ptr<LocalPipes> pipes_ = make_platform_local_pipes();
};

TEST(PipeName, OnlyTheLocalPipeFormWithOneSegment) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;
  };
  // Covers the prefix in another case, an empty name, a parent step, both separators, a remote
  // host and a plain socket path.
  const Case cases[] = {
      {"\\\\.\\pipe\\vexo-clash-1-ab", "vexo-clash-1-ab"},
      {"\\\\.\\PIPE\\x", "x"},
      {"\\\\.\\pipe\\", std::nullopt},
      {"\\\\.\\pipe\\..", std::nullopt},
      {"\\\\.\\pipe\\a/b", std::nullopt},
      {"\\\\.\\pipe\\a\\b", std::nullopt},
      {"\\\\host\\pipe\\x", std::nullopt},
      {"/tmp/x.sock", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pipe_name_of(c.path);
    if (c.name) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, *c.name);
    } else {
      EXPECT_FALSE(got) << c.path;
    }
  }
}

TEST_F(LocalPipeTest, SocketIsUserOnlyInThePrivateFolderAndRemovedAtTheEnd) {
  auto dir = runtime_dir("modes");
  auto listener = pipes_->create("\\\\.\\pipe\\api");
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ((*listener)->endpoint(), dir / "api");
  EXPECT_EQ(testing::file_mode(dir / "api"), 0600u);
  UniqueFd client;
  EXPECT_EQ(connect_to(dir / "api", client), 0);
  // Destroying the listener is what removes the socket file.
  listener->reset();
  // symlink_status looks at the name itself, so even a dangling link left there would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "api")));
}

TEST_F(LocalPipeTest, FallbackFolderUnderTmpIsMade0700) {
  // Unsetting the variable leads create() to the folder under /tmp.
  env_->set_variable("XDG_RUNTIME_DIR", std::nullopt);
  // A user number of its own, so no other run shares the folder.
  std::uint32_t uid = 3'000'000'000u + static_cast<std::uint32_t>(::getpid());
  env_->set_user_id(uid);
  fs::path folder = "/tmp/vexo-" + std::to_string(uid);
  // A folder left by an earlier run with the same process number would hide whether this run sets
  // the mode.
  fs::remove_all(folder);
  {
    auto listener = pipes_->create("\\\\.\\pipe\\api");
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(testing::file_mode(folder), 0700u);
    EXPECT_EQ(testing::file_mode(folder / "api"), 0600u);
  }
  // This folder lies outside base_, so TearDown does not remove it.
  fs::remove_all(folder);
}

TEST_F(LocalPipeTest, RefusesAFolderOthersCanReachOrALink) {
  auto open = runtime_dir("open", 0755);
  EXPECT_EQ(pipes_->create("\\\\.\\pipe\\api").error().code, EPERM);
  // The target itself has mode 0700, so the refusal below can only come from reaching it through a
  // link.
  auto target = runtime_dir("target");
  fs::path link = open.parent_path() / "link";
  fs::remove(link);
  fs::create_symlink(target, link);
  env_->set_variable("XDG_RUNTIME_DIR", link.string());
  EXPECT_EQ(pipes_->create("\\\\.\\pipe\\api").error().code, EPERM);
  // The refusal came before anything was made behind the link.
  EXPECT_FALSE(fs::exists(target / "api"));
}

TEST_F(LocalPipeTest, StaleSocketIsReplacedLiveOneIsNot) {
  auto dir = runtime_dir("stale");
  {
    // A run that ended without removing its socket.
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    // Closing a bound Unix socket leaves its file behind, which gives the stale socket this test
    // starts from.
    auto addr = address(dir / "api");
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto first = pipes_->create("\\\\.\\pipe\\api");
  ASSERT_TRUE(first) << first.error().message();
  auto second = pipes_->create("\\\\.\\pipe\\api");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
  // The live listener still answers.
  UniqueFd client;
  EXPECT_EQ(connect_to(dir / "api", client), 0);
  // Something else in the socket's place is never removed.
  first->reset();
  std::ofstream(dir / "api") << "x";
  // A regular file at the endpoint makes create() fail, and the file survives.
  EXPECT_FALSE(pipes_->create("\\\\.\\pipe\\api"));
  EXPECT_TRUE(fs::is_regular_file(dir / "api"));
}

TEST_F(LocalPipeTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (setuid)";
  auto dir = runtime_dir("peers");
  auto listener = pipes_->create("\\\\.\\pipe\\api");
  ASSERT_TRUE(listener) << listener.error().message();
  // Opened up here so that the other user's connect reaches the listener
  // and only the credential check stands in its way.
  ::chmod(dir.c_str(), 0711);
  ::chmod((dir / "api").c_str(), 0666);

  // The child becomes another user and connects, while the parent keeps the listener and judges
  // the connection.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // marks a failed switch, 1 a failed connect.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    UniqueFd s;
    ::_exit(connect_to(dir / "api", s) == 0 ? 0 : 1);
  }
  int status = 0;
  // Waiting before accept works because connect completes once the connection is queued, and the
  // kernel keeps the peer's credentials after the child has exited.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  UniqueFd other(::accept4((*listener)->native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_FALSE(pipes_->peer_allowed(other.get()));

  // The counterpart: the test's own connection to the same listener is allowed, so the check does
  // not simply refuse everyone.
  UniqueFd mine;
  ASSERT_EQ(connect_to(dir / "api", mine), 0);
  UniqueFd accepted(::accept4((*listener)->native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_TRUE(pipes_->peer_allowed(accepted.get()));
}

}  // namespace
}  // namespace vexo::platform
