// Loads the built libvexo_wg_core.so by file, as the UI module does, and
// talks to it only through the exports it finds by name.

#include "core/lib/dlopen_fixture_test_support.hpp"

#include <cstdio>
#include <string>

#if __has_include("app/bridge/bridge_api_table.generated.hpp")
#include "app/bridge/bridge_api_table.generated.hpp"
#define VEXO_HAVE_UI_TABLE 1
#endif

namespace {

using namespace vexo::test_support;
using namespace std::chrono_literals;

TEST_F(CoreLibraryTest, OnlyTheBridgeIsExported) {
  // Internal C++ symbols stay hidden. The lookups run on a thread of their
  // own, whose exit frees the error text that a failed lookup leaves behind.
  void* executor = &executor;
  void* poster = &poster;
  std::thread([&] {
    executor = dlsym(lib_.handle, "_ZN4vexo6bridge13call_executorEv");
    poster = dlsym(lib_.handle, "_ZN4vexo6bridge12post_messageElSt6vectorIhSaIhEE");
  }).join();
  EXPECT_EQ(executor, nullptr);
  EXPECT_EQ(poster, nullptr);
}

TEST_F(CoreLibraryTest, ContentHashMatchesTheGeneratedConstant) {
  const std::int32_t hash = lib_.content_hash();
  EXPECT_EQ(hash, lib_.content_hash());
#ifdef VEXO_HAVE_UI_TABLE
  EXPECT_EQ(hash, vexo::app::bridge::kApiContentHash);
#else
  GTEST_SKIP() << "the UI side's generated API table is not built";
#endif
}

TEST_F(CoreLibraryTest, SynchronousGreet) {
  const Bytes reply = call_sync(59, text_arg("Zavira"));
  ASSERT_FALSE(reply.empty());
  ASSERT_EQ(reply[0], 0) << "reply text: " << text_at(reply, 1);
  const std::string text = text_at(reply, 1);
  EXPECT_TRUE(text.starts_with("Hello")) << text;
  EXPECT_NE(text.find("Zavira"), std::string::npos) << text;
}

TEST_F(CoreLibraryTest, MalformedSyncArgumentsGiveAPanicReply) {
  const Bytes reply = call_sync(59, {9, 0, 0, 0, 'x'});
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 3);
  EXPECT_NE(text_at(reply, 1), "");
}

TEST_F(CoreLibraryTest, PostedReplyOfAnAsynchronousCall) {
  // set_active_preset(Some("p1")).
  call_primary(98, 42, {0x01, 0x02, 0x00, 0x00, 0x00, 0x70, 0x31});
  const auto got = inbox_.wait(42);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].empty());
  EXPECT_EQ(got[0], Bytes{0}) << "tag " << int(got[0][0]);
}

TEST_F(CoreLibraryTest, EnumerationOutOfRangeIsAPanicReply) {
  // set_log_level with LogLevel index 5: refused while decoding.
  call_primary(112, 44, {0x05, 0x00, 0x00, 0x00});
  const auto got = inbox_.wait(44);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].empty());
  EXPECT_EQ(got[0][0], 3);
  EXPECT_EQ(text_at(got[0], 1), "internal error: entered unreachable code: Invalid variant for LogLevel: 5");
}

TEST_F(CoreLibraryTest, PostedReplyOfARuntimeTask) {
  // tun_helper_status runs as a task on the library's asynchronous runtime.
  call_primary(126, 43, {});
  const auto got = inbox_.wait(43);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].empty());
  EXPECT_EQ(got[0][0], 0) << "reply text: " << text_at(got[0], 1);
}

TEST_F(CoreLibraryTest, StrayCountsAndOutputsAreHarmless) {
  lib_.increment(123456);
  lib_.decrement(123456);
  std::int32_t cap = 0;
  std::uint8_t* p = args({1, 2, 3}, cap);
  lib_.deliver(7, p, cap, 3);
  // Still answering afterwards.
  EXPECT_FALSE(call_sync(59, text_arg("x")).empty());
}

TEST(CoreLibraryLoad, LoadingAloneSetsTheBacktraceSwitches) {
  // In a fresh process without them: the load sets them, so that init_app,
  // on the bridge's worker thread, never grows the environment while the
  // UI thread reads it.
  const std::string command = std::string(
                                  "env -u VEXO_BACKTRACE -u VEXO_LIB_BACKTRACE python3 -c '"
                                  "import ctypes; libc = ctypes.CDLL(None); libc.getenv.restype = ctypes.c_char_p; "
                                  "ctypes.CDLL(\"") +
                              VEXO_WG_CORE_PATH +
                              "\"); print(libc.getenv(b\"VEXO_BACKTRACE\"), libc.getenv(b\"VEXO_LIB_BACKTRACE\"))'";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  ASSERT_EQ(::pclose(out), 0) << text;
  EXPECT_EQ(text, "b'1' b'0'\n");
}

}  // namespace
