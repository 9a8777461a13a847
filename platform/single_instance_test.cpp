/*
 * Runs the Linux backend against real folders, locks and sockets, then the process-wide service
 * with a fake in its place. The backend tests need no second process: two lock objects stand for
 * two instances, and a thread plays the listener. The last test changes state that the whole
 * process shares, so it ends by putting the platform's service back.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/fake/fake_single_instance.hpp"
#include "platform/linux/single_instance_linux.hpp"
#include "platform/testing/test_files.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

TEST(LinuxSingleInstance, TheFolderMustBeTheUsersOwn) {
  auto dir = testing::fresh_test_dir("instance", "folders");
  LinuxSingleInstance os;
  // Made here: exactly 0700.
  EXPECT_TRUE(os.prepare_folder(dir / "made", true));
  EXPECT_EQ(testing::file_mode(dir / "made"), 0700u);
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  EXPECT_FALSE(os.prepare_folder(dir / "open", true));
  // A folder the system gave ($XDG_RUNTIME_DIR) keeps its own mode.
  EXPECT_TRUE(os.prepare_folder(dir / "open", false));
  // The link leads to a folder accepted above, so both refusals are due to the link and not to its
  // target.
  fs::create_symlink(dir / "made", dir / "link");
  EXPECT_FALSE(os.prepare_folder(dir / "link", true));
  EXPECT_FALSE(os.prepare_folder(dir / "link", false));
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(os.prepare_folder(dir / "file", false));
  // The parent is missing too, and prepare_folder() makes no parents.
  EXPECT_FALSE(os.prepare_folder(dir / "missing" / "deeper", true));
}

TEST(LinuxSingleInstance, OneLockHolderAtATime) {
  auto dir = testing::fresh_test_dir("instance", "lock");
  LinuxSingleInstance os;
  // flock() locks belong to an open file description, so two separate opens conflict even inside
  // one process, as two programs would.
  auto first = os.open_lock(dir / "a.lock");
  auto second = os.open_lock(dir / "a.lock");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(testing::file_mode(dir / "a.lock"), 0600u);
  EXPECT_EQ((*first)->try_take(), LockAttempt::Taken);
  EXPECT_EQ((*second)->try_take(), LockAttempt::Busy);
  first->reset();  // the first instance ends
  EXPECT_EQ((*second)->try_take(), LockAttempt::Taken);

  fs::create_symlink(dir / "a.lock", dir / "planted.lock");
  auto planted = os.open_lock(dir / "planted.lock");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().code, ELOOP);
}

TEST(LinuxSingleInstance, HandOverReachesTheListener) {
  auto dir = testing::fresh_test_dir("instance", "handover");
  LinuxSingleInstance os;
  const fs::path endpoint = dir / "s.sock";
  // No socket file exists yet; that counts as nobody listening, so a caller may retry.
  EXPECT_EQ(os.hand_over(endpoint, {}, std::chrono::seconds(1)), HandOverResult::NoListener);

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, endpoint.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  // Each connection: the message, then the end of the stream.
  for (const std::string message : {"frame bytes", ""}) {
    std::string received;
    // hand_over() may connect before accept4() runs, since the listen queue holds the connection.
    // A read() of 0 marks the sender's close and ends the loop; for the empty message that is the
    // very first read.
    std::thread reader([&] {
      UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[64];
      for (ssize_t n; (n = ::read(c.get(), buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    });
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    EXPECT_EQ(os.hand_over(endpoint, bytes, std::chrono::seconds(1)), HandOverResult::Delivered);
    // The thread writes received by reference, so it must have ended before the comparison.
    reader.join();
    EXPECT_EQ(received, message);
  }

  // The path has 121 characters and sun_path on Linux holds 108 bytes, so retrying could not help:
  // Failed, not NoListener.
  EXPECT_EQ(os.hand_over(fs::path("/") / std::string(120, 'x'), {}, std::chrono::seconds(1)), HandOverResult::Failed);
}

TEST(SingleInstanceService, FakeReplacesAndRestores) {
  auto fake = std::make_shared<FakeSingleInstance>();
  set_single_instance(fake);
  // With a count of 1 the fake answers Busy once and then Taken, which makes attempts() 2 at the
  // end.
  fake->hold("/run/x.lock", 1);
  auto lock = single_instance()->open_lock("/run/x.lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)->try_take(), LockAttempt::Busy);
  EXPECT_EQ((*lock)->try_take(), LockAttempt::Taken);
  EXPECT_TRUE(fake->held("/run/x.lock"));
  lock->reset();
  EXPECT_FALSE(fake->held("/run/x.lock"));
  EXPECT_EQ(fake->attempts("/run/x.lock"), 2);
  set_single_instance(nullptr);
  EXPECT_NE(dynamic_cast<LinuxSingleInstance*>(single_instance().get()), nullptr);
}

}  // namespace
}  // namespace vexo::platform
