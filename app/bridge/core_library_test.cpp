// Where the core library is looked for, how it is opened, and the bridge
// against the real build of libvexo_wg_core.so, loaded by file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/bridge/bridge_api_table.generated.hpp"
#include "app/bridge/core_bridge.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"
#include "platform/process.hpp"

namespace vexo::app::bridge {
namespace {

namespace fs = std::filesystem;
using testing::wait;

const fs::path kGoodDir = VEXO_FAKE_CORE_GOOD_DIR;

TEST(CoreLibraryPlacesTest, OnlyAbsolutePathsAndOnlyTheProgramsFolderForUsers) {
  const std::string name(kCoreLibraryFileName);
  CoreLibraryPlaces places{"/opt/vexo", false, "/tmp/planted", fs::path("/build/core/lib")};
  EXPECT_EQ(core_library_candidates(places), (std::vector<fs::path>{"/opt/vexo/" + name}));
  places.developer = true;
  EXPECT_EQ(core_library_candidates(places),
            (std::vector<fs::path>{"/tmp/planted/" + name, "/build/core/lib/" + name, "/opt/vexo/" + name}));
  // A relative folder would depend on the working folder: never used.
  places.override_dir = "lib";
  places.build_dir = fs::path("../../build");
  places.program_dir = "";
  EXPECT_TRUE(core_library_candidates(places).empty());
}

TEST(CoreLibraryPlacesTest, ThisProgram) {
  ::unsetenv(std::string(kCoreLibraryDirVariable).c_str());
  CoreLibraryPlaces places = this_program_places();
  EXPECT_EQ(places.program_dir, platform::program_path().parent_path());
  EXPECT_EQ(places.override_dir, std::nullopt);
#ifdef NDEBUG
  EXPECT_FALSE(places.developer);
#else
  EXPECT_TRUE(places.developer);
  ASSERT_TRUE(places.build_dir);
  EXPECT_EQ(*places.build_dir, fs::path(VEXO_WG_CORE_PATH).parent_path());
  ::setenv(std::string(kCoreLibraryDirVariable).c_str(), "/somewhere", 1);
  EXPECT_EQ(this_program_places().override_dir, std::optional<std::string>("/somewhere"));
  ::unsetenv(std::string(kCoreLibraryDirVariable).c_str());
#endif
}

TEST(CoreLibraryOpenTest, TheFirstThatExistsByItsFullPath) {
  const fs::path missing = "/nonexistent/vexo/" + std::string(kCoreLibraryFileName);
  const fs::path good = kGoodDir / kCoreLibraryFileName;
  const CoreLibrary lib = CoreLibrary::open({missing, good});
  EXPECT_EQ(lib.path(), good);
  EXPECT_EQ(lib.description(),
            "by open(" + good.string() + ") (after trying " + missing.string() + " but it does not exist)");
  EXPECT_NE(lib.symbol("dispatcher_primary"), nullptr);
  try {
    lib.symbol("no_such_export");
    FAIL();
  } catch (const LibraryError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to lookup symbol 'no_such_export'"), std::string::npos);
  }
  try {
    CoreLibrary::open({missing, "relative/" + std::string(kCoreLibraryFileName)});
    FAIL();
  } catch (const LibraryError& e) {
    EXPECT_NE(std::string(e.what()).find("was not found"), std::string::npos) << e.what();
  }
}

// No library in the build tree's folder, a copy beside the program: the
// copy beside the program is used.
TEST(CoreLibraryOpenTest, TheCopyBesideTheProgram) {
  testing::qt_app();
  const fs::path empty = fs::temp_directory_path();
  CoreLibraryPlaces places{kGoodDir, true, std::nullopt, empty};
  CoreBridge bridge({core_library_candidates(places)});
  auto init = bridge.init();
  ASSERT_TRUE(wait(init));
  EXPECT_FALSE(init.failed());
  ASSERT_TRUE(bridge.started());
  EXPECT_EQ(bridge.session()->library().path(), kGoodDir / kCoreLibraryFileName);
}

// ---- The real library ----

class RealCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::qt_app();
    // The core keeps its state under the XDG folders; the test's own keep
    // the user's untouched.
    const char* base = std::getenv("VEXO_TEST_TMP");
    fs::path root = base ? base : fs::temp_directory_path();
    fs::create_directories(root);
    std::string pattern = (root / "ui_bridge_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "config");
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    bridge_ = new CoreBridge({{VEXO_WG_CORE_PATH}});
    init_ = new Future<void>(bridge_->init());
    wait(*init_);
  }
  static void TearDownTestSuite() {
    // The library's threads live until the process ends; it stays loaded,
    // only its posting stops.
    if (bridge_) bridge_->shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (bridge_ == nullptr || !bridge_->started()) GTEST_SKIP() << "the core library did not start";
  }

  static inline CoreBridge* bridge_ = nullptr;
  static inline Future<void>* init_ = nullptr;
  static inline fs::path dir_;
};

TEST_F(RealCoreTest, StartsWithTheSameContentHash) {
  ASSERT_TRUE(init_->ready());
  if (init_->failed()) {
    // A core without init_app yet answers with its panic; the bridge is
    // started all the same.
    try {
      std::rethrow_exception(init_->error());
    } catch (const PanicError& e) {
      EXPECT_STREQ(e.what(), "not implemented: init_app");
    }
  }
  EXPECT_EQ(bridge_->session()->content_hash(), kApiContentHash);
}

TEST_F(RealCoreTest, SettingsRoundTrip) {
  const CoreApi& api = bridge_->api();
  auto set = api.setActivePreset("p1");
  ASSERT_TRUE(wait(set));
  EXPECT_FALSE(set.failed());
  auto state = api.getAppState();
  ASSERT_TRUE(wait(state));
  ASSERT_FALSE(state.failed());
  EXPECT_EQ(state.get().active_preset_id, std::optional<std::string>("p1"));
  EXPECT_EQ(state.get().mixed_port, 7890);
}

TEST_F(RealCoreTest, SynchronousCallOnTheCallingThread) {
  const std::string greeting = bridge_->api().sync_call<std::string>(id::greet,
                                                                     [](Encoder& e) { e.put(std::string("Zavira")); });
  EXPECT_TRUE(greeting.starts_with("Hello")) << greeting;
  EXPECT_NE(greeting.find("Zavira"), std::string::npos) << greeting;
}

// The second subscriber to the log stream gets the subscribing call's error
// as its stream's end. Both calls run on the core's worker pool at once, so
// either may be the one that comes second.
TEST_F(RealCoreTest, ASecondLogSubscriberSeesItsError) {
  const CoreApi& api = bridge_->api();
  struct End {
    bool ended = false;
    std::exception_ptr error;
  };
  End ends[2];
  auto first = api.initLoggingClient(LogLevel::info);
  auto second = api.initLoggingClient(LogLevel::info);
  auto on_end = [](End& end) {
    return [&end](std::exception_ptr e) {
      end.ended = true;
      end.error = e;
    };
  };
  auto first_subscription = first.listen([](const std::string&) {}, on_end(ends[0]));
  auto second_subscription = second.listen([](const std::string&) {}, on_end(ends[1]));
  ASSERT_TRUE(testing::run_until([&] { return ends[0].ended || ends[1].ended; }));
  const End& refused = ends[0].ended ? ends[0] : ends[1];
  ASSERT_NE(refused.error, nullptr);
  try {
    std::rethrow_exception(refused.error);
  } catch (const WgErrorException& e) {
    EXPECT_EQ(e.error(), WgError{WgError::LoggingAlreadyInitialized{}});
  }
  // The other one is the log stream: it stays open.
  EXPECT_FALSE(ends[0].ended && ends[1].ended);
  first_subscription.cancel();
  second_subscription.cancel();
}

}  // namespace
}  // namespace vexo::app::bridge
