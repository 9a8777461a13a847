#include "app/shell/country_database_model.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QTemporaryDir>

#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace country_database_test {

using Bytes = CountryDatabaseCalls::Bytes;
using namespace std::chrono_literals;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string readDatabaseFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeDatabaseFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void setModified(const std::filesystem::path& p, common::Clock::TimePoint at) {
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(at));
}

// A core that takes databases beginning with "GOOD" and a download the test
// answers.
class CountryDatabaseModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    const std::filesystem::path root = dir_.path().toStdString();
    files_ = countryDatabaseFiles(root / "support", root / "assets");
    writeDatabaseFile(files_.bundled, "GOOD shipped");
  }

  std::unique_ptr<CountryDatabaseDownloader> makeModel() {
    CountryDatabaseCalls calls;
    calls.loadIntoCore = [this](const Bytes& bytes) {
      bridge::Promise<std::uint64_t> done;
      const std::string text(bytes.begin(), bytes.end());
      loadedTexts_.push_back(text);
      if (text.rfind("GOOD", 0) == 0) done.set_value(bytes.size());
      else done.set_error(std::make_exception_ptr(std::runtime_error("not a MaxMind database")));
      return done.future();
    };
    calls.download = [this](CountryDatabaseDownloader&) {
      ++downloads_;
      bridge::Promise<Bytes> done;
      if (downloadError_) done.set_error(downloadError_);
      else done.set_value(bytesOf(downloadText_));
      return done.future();
    };
    calls.refreshGeoipSlot = [this](const Bytes&) {
      ++slotRefreshes_;
      return bridge::Future<void>(settled());
    };
    calls.lookupsReady = [this] { ++lookupsReady_; };
    calls.clearLookups = [this] { ++lookupsCleared_; };
    return std::make_unique<CountryDatabaseDownloader>(files_, calls, clock_);
  }

  static bridge::Future<void> settled() {
    bridge::Promise<void> done;
    done.set_value();
    return done.future();
  }

  template <class T>
  bool settle(const bridge::Future<T>& f) {
    return testing::runUntil([&] { return f.ready(); });
  }

  QTemporaryDir dir_;
  CountryDatabaseFiles files_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::vector<std::string> loadedTexts_;
  int downloads_ = 0;
  int slotRefreshes_ = 0;
  int lookupsReady_ = 0;
  int lookupsCleared_ = 0;
  std::string downloadText_ = "GOOD new";
  std::exception_ptr downloadError_;
};

TEST_F(CountryDatabaseModelTest, RefreshesThirtySecondsAfterStartOnlyWhenStale) {
  struct Case {
    const char* name;
    std::optional<std::chrono::hours> age;  // none: no downloaded copy
    bool refreshes;
  };
  const Case cases[] = {
      {"no downloaded copy", std::nullopt, true},     {"29 days", 29 * 24h, false},
      {"30 days less an hour", 30 * 24h - 1h, false}, {"30 days", 30 * 24h, true},
      {"a date in the future", -24h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(files_.downloaded);
    downloads_ = 0;
    if (c.age) {
      writeDatabaseFile(files_.downloaded, "GOOD cached");
      setModified(files_.downloaded, clock_->now() - *c.age);
    }
    auto model = makeModel();
    auto check = checkCountryDatabaseAtStart(*model);
    auto ready = model->ready();
    ASSERT_TRUE(settle(ready));
    EXPECT_TRUE(model->loaded());
    EXPECT_EQ(model->source(), c.age ? CountryDatabaseSource::cached : CountryDatabaseSource::bundled);
    EXPECT_EQ(model->updatedAt().has_value(), c.age.has_value());
    clock_->advance(29999ms);
    testing::runPending();
    EXPECT_EQ(downloads_, 0);
    clock_->advance(1ms);
    ASSERT_TRUE(settle(check));
    EXPECT_EQ(downloads_, c.refreshes ? 1 : 0);
  }
}

TEST_F(CountryDatabaseModelTest, ACorruptStoredCopyFallsBackToTheShippedOne) {
  writeDatabaseFile(files_.downloaded, "BAD cached");
  auto model = makeModel();
  auto loading = model->loadAtStart();
  ASSERT_TRUE(settle(loading));
  EXPECT_NO_THROW(loading.get());
  EXPECT_EQ(loadedTexts_, (std::vector<std::string>{"BAD cached", "GOOD shipped"}));
  EXPECT_EQ(model->source(), CountryDatabaseSource::bundled);
  EXPECT_EQ(model->errorKind(), CountryDatabaseError::cachedInvalid);
  EXPECT_EQ(model->errorDetail(), "not a MaxMind database");
  EXPECT_FALSE(model->updatedAt());
  EXPECT_TRUE(model->stale());
  EXPECT_EQ(lookupsReady_, 1);
}

TEST_F(CountryDatabaseModelTest, AStoredCopyThatCannotBeReadFallsBackToTheShippedOne) {
  // A folder in the file's place: it exists, but no read gets a file.
  std::filesystem::create_directories(files_.downloaded);
  auto model = makeModel();
  auto loading = model->loadAtStart();
  ASSERT_TRUE(settle(loading));
  EXPECT_NO_THROW(loading.get());
  EXPECT_TRUE(model->loaded());
  EXPECT_EQ(loadedTexts_, (std::vector<std::string>{"GOOD shipped"}));
  EXPECT_EQ(model->source(), CountryDatabaseSource::bundled);
  EXPECT_EQ(model->errorKind(), CountryDatabaseError::cachedInvalid);
  EXPECT_NE(model->errorDetail().find("not a regular file"), std::string::npos) << model->errorDetail();
  auto ready = model->ready();
  EXPECT_TRUE(ready.ready());
}

TEST_F(CountryDatabaseModelTest, CancelClosesTheRunningClientAtOnce) {
  auto model = makeModel();
  bridge::Promise<Bytes> pending;
  int closes = 0;
  CountryDatabaseCalls calls;
  calls.loadIntoCore = [](const Bytes& bytes) {
    bridge::Promise<std::uint64_t> done;
    done.set_value(bytes.size());
    return done.future();
  };
  calls.download = [&](CountryDatabaseDownloader& m) {
    m.setCurrentClient([&] {
      ++closes;
      pending.set_error(std::make_exception_ptr(std::runtime_error("closed")));
    });
    return pending.future();
  };
  model = std::make_unique<CountryDatabaseDownloader>(files_, calls, clock_);
  auto refreshing = model->update();
  EXPECT_TRUE(model->busy());
  model->cancel();
  EXPECT_EQ(closes, 1);
  ASSERT_TRUE(settle(refreshing));
  EXPECT_EQ(model->errorKind(), CountryDatabaseError::updateCancelled);
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->cancelRequested());
  EXPECT_FALSE(std::filesystem::exists(files_.downloaded));
  // Without an update running a cancel does nothing.
  model->cancel();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(model->cancelRequested());
}

TEST_F(CountryDatabaseModelTest, NothingLoadableStillSettlesTheReadySignal) {
  std::filesystem::remove(files_.bundled);
  auto model = makeModel();
  auto check = checkCountryDatabaseAtStart(*model);
  auto ready = model->ready();
  ASSERT_TRUE(settle(ready));
  EXPECT_FALSE(model->loaded());
  EXPECT_EQ(model->errorKind(), CountryDatabaseError::other);
  EXPECT_EQ(lookupsReady_, 0);
}

TEST_F(CountryDatabaseModelTest, ACorruptDownloadKeepsTheGoodCopy) {
  writeDatabaseFile(files_.downloaded, "GOOD cached");
  setModified(files_.downloaded, clock_->now() - 40 * 24h);
  auto model = makeModel();
  auto loading = model->loadAtStart();
  ASSERT_TRUE(settle(loading));
  const auto before = model->updatedAt();

  downloadText_ = "BAD cut short";
  auto refreshing = model->update();
  ASSERT_TRUE(settle(refreshing));
  EXPECT_EQ(readDatabaseFile(files_.downloaded), "GOOD cached");
  EXPECT_EQ(model->errorKind(), CountryDatabaseError::other);
  EXPECT_EQ(model->errorDetail(), "not a MaxMind database");
  EXPECT_EQ(model->source(), CountryDatabaseSource::cached);
  EXPECT_EQ(model->updatedAt(), before);
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(slotRefreshes_, 0);
  EXPECT_EQ(lookupsCleared_, 0);
  // No temporary is left beside the good copy.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(files_.downloaded.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(CountryDatabaseModelTest, AnAcceptedDownloadReplacesTheCopy) {
  auto model = makeModel();
  auto refreshing = model->update();
  ASSERT_TRUE(settle(refreshing));
  EXPECT_EQ(readDatabaseFile(files_.downloaded), "GOOD new");
  EXPECT_FALSE(model->errorKind());
  EXPECT_EQ(model->source(), CountryDatabaseSource::cached);
  EXPECT_EQ(model->sizeBytes(), 8u);
  EXPECT_TRUE(model->updatedAt());
  EXPECT_EQ(slotRefreshes_, 1);
  EXPECT_EQ(lookupsCleared_, 1);
}

TEST_F(CountryDatabaseModelTest, DownloadFailuresByKind) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    CountryDatabaseError kind;
    std::string text;
  };
  const Case cases[] = {
      {"cancel", std::make_exception_ptr(CountryDatabaseCancelled()), CountryDatabaseError::updateCancelled, ""},
      {"stall", std::make_exception_ptr(CountryDatabaseStalled("chunk stall")), CountryDatabaseError::downloadStalled,
       ""},
      {"network", std::make_exception_ptr(CountryDatabaseNetworkError("connection refused")),
       CountryDatabaseError::networkError, "connection refused"},
      {"other, URL masked", std::make_exception_ptr(std::runtime_error("GET https://x.example/free/a?t=1 failed")),
       CountryDatabaseError::other, "GET <url> failed"},
  };
  writeDatabaseFile(files_.downloaded, "GOOD cached");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    downloadError_ = c.error;
    auto model = makeModel();
    auto refreshing = model->update();
    ASSERT_TRUE(settle(refreshing));
    EXPECT_EQ(model->errorKind(), c.kind);
    EXPECT_EQ(model->errorDetail(), c.text);
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(readDatabaseFile(files_.downloaded), "GOOD cached");
  }
}

TEST_F(CountryDatabaseModelTest, ASecondRefreshWhileOneRunsReturnsAtOnce) {
  bridge::Promise<Bytes> held;
  CountryDatabaseCalls calls;
  calls.loadIntoCore = [](const Bytes& b) {
    bridge::Promise<std::uint64_t> done;
    done.set_value(b.size());
    return done.future();
  };
  int calledDownloads = 0;
  calls.download = [&](CountryDatabaseDownloader&) {
    ++calledDownloads;
    return held.future();
  };
  CountryDatabaseDownloader model(files_, calls, clock_);
  auto first = model.update();
  auto second = model.update();
  EXPECT_TRUE(second.ready());
  EXPECT_TRUE(model.busy());
  model.cancel();
  EXPECT_TRUE(model.cancelRequested());
  held.set_value(bytesOf("GOOD late"));
  ASSERT_TRUE(settle(first));
  EXPECT_EQ(calledDownloads, 1);
  // Cancelled after the download: nothing is stored.
  EXPECT_EQ(model.errorKind(), CountryDatabaseError::updateCancelled);
  EXPECT_FALSE(std::filesystem::exists(files_.downloaded));
  EXPECT_FALSE(model.cancelRequested());
}

}  // namespace country_database_test
}  // namespace vexo::app::shell
