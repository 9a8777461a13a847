#include "uikit/engine_host.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include <QWidget>

#include "uikit/messenger.hpp"
#include "uikit/testing/qt_test_app.hpp"
#include "uikit/view_controller.hpp"

namespace vexo::uikit {
namespace {

TEST(EngineHost, LoadsByAbsolutePathAndWiresTheMessenger) {
  testing::qt_test_app();
  ViewController view(640, 480);
  ManualExecutor loop;
  MessengerLink link(loop);
  auto& messenger = link.host();
  std::string started;
  messenger.set_handler("test/started", [&](Bytes m, Responder) { started.assign(m.begin(), m.end()); });

  auto host = EngineHost::load(VEXO_UIKIT_TEST_APP);
  ASSERT_TRUE(host) << host.error();
  auto ok = (*host)->start({"--hidden", "bad\xff", "clash://x"}, link.app(), view.view());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE((*host)->start({}, link.app(), view.view()));  // once only
  loop.run_all();
  EXPECT_EQ(started, std::string("--hidden\0\0clash://x\0", 20));

  Bytes reply;
  ReplyStatus status = ReplyStatus::no_handler;
  messenger.send("test/echo", Bytes{1, 2, 3}, [&](ReplyStatus s, Bytes b) {
    status = s;
    reply = std::move(b);
  });
  loop.run_all();
  EXPECT_EQ(status, ReplyStatus::replied);
  EXPECT_EQ(reply, (Bytes{1, 2, 3}));

  // Unloading takes the module's handlers away with it.
  host->reset();
  EXPECT_FALSE(link.app().has_handler("test/echo"));
}

TEST(EngineHost, Failures) {
  testing::qt_test_app();
  auto relative = EngineHost::load("vexo_uikit_test_app.so");
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().find("not absolute"), std::string::npos);

  auto missing = EngineHost::load("/nonexistent/app.so");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/app.so"), std::string::npos);  // the loader's text

  // A library without the entry point: the C library itself.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&strlen), &info), 0);
  auto no_entry = EngineHost::load(info.dli_fname);
  ASSERT_FALSE(no_entry);
  EXPECT_NE(no_entry.error().find("vexo_app_main"), std::string::npos);

  ViewController view(10, 10);
  ManualExecutor loop;
  MessengerLink link(loop);
  auto host = EngineHost::load(VEXO_UIKIT_TEST_APP);
  ASSERT_TRUE(host);
  auto failed = (*host)->start({"--fail"}, link.app(), view.view());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("7"), std::string::npos);
}

TEST(ViewController, OwnsAndResizesTheView) {
  testing::qt_test_app();
  ViewController view(300, 200);
  ASSERT_NE(view.view(), nullptr);
  EXPECT_EQ(view.size(), QSize(300, 200));
  view.resize(800, -5);
  EXPECT_EQ(view.view()->size(), QSize(800, 0));
}

}  // namespace
}  // namespace vexo::uikit
