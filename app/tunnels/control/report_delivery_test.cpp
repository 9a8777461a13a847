/*
 * Checks how queued diagnostic items travel from a queue file through an uploader and a sender to
 * an HTTPS post, and what stays in the file afterwards. One group of tests scripts the answers of
 * the post in memory, a second posts to an nginx on loopback, and the last checks which events
 * start an upload. The fixture holds a scratch directory, a manual clock and the collected log
 * lines, so age and time-limit cases depend on clock values the test sets. Results arrive as
 * futures, and the await helpers keep running the test loop until they are ready.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/control/report_delivery.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::app::tunnels::report_delivery_test {

namespace ts = engine::test_support;
using namespace std::chrono_literals;
using testing::ManualClock;

// Has the one shape the sender accepts, 43 base64url characters, and includes "-" and "_", which
// plain base64 lacks. The assert subtracts the terminating zero byte that sizeof counts.
constexpr char kKey[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";
static_assert(sizeof(kKey) - 1 == 43);

template <class T>
T awaitFuture(const bridge::Future<T>& future) {
  // EXPECT is used since ASSERT can't return from a function with a result; after a wait that ran
  // out, the test is marked failed and get() is still called.
  EXPECT_TRUE(testing::runUntil([&] { return future.ready(); }));
  return future.get();
}

inline void awaitVoid(const bridge::Future<void>& future) {
  EXPECT_TRUE(testing::runUntil([&] { return future.ready(); }));
  future.get();
}

std::int64_t epochSeconds(common::Clock::TimePoint t) {
  // Floors to whole seconds, the unit "_queuedAt" is stored in, so ages can be written as plain
  // second arithmetic such as now() - 8 * 86400.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

QueueItem queuedItem(const char* idKey, const std::string& id, std::optional<std::int64_t> queuedAt) {
  QueueItem item = QueueItem::object();
  item[idKey] = id;
  item["detail"] = "boom";
  // Without a time the field is absent altogether, not null or zero; FreshnessBoundary shows that
  // such an item counts as fresh.
  if (queuedAt) item["_queuedAt"] = *queuedAt;
  return item;
}
QueueItem recordItem(const std::string& id, std::optional<std::int64_t> queuedAt = std::nullopt) {
  return queuedItem("recordId", id, queuedAt);
}
QueueItem sampleItem(const std::string& id, std::optional<std::int64_t> queuedAt = std::nullopt) {
  return queuedItem("sampleId", id, queuedAt);
}

// Gives one entry per item, with "?" for an absent or non-text id, so sizes and positions still
// match the queue.
std::vector<std::string> idsOf(const std::vector<QueueItem>& items, const std::string& key) {
  std::vector<std::string> ids;
  for (const auto& item : items)
    ids.push_back(item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : "?");
  return ids;
}

// What the sender posted, and the answers a test scripts.
struct ReportPostRecorder {
  std::vector<std::string> bodies;
  std::vector<std::vector<PostHeader>> headers;
  std::vector<QUrl> urls;
  std::vector<int> statuses;  // one per post, the last repeated
  bool fail = false;

  // The returned function keeps a pointer to this recorder, so the recorder has to outlive every
  // sender built from it.
  PostJsonFn fn() {
    return [this](const QUrl& url, const std::vector<PostHeader>& h, const QByteArray& body) {
      urls.push_back(url);
      headers.push_back(h);
      bodies.push_back(body.toStdString());
      // The attempt is already recorded here, so bodies.size() counts failed posts too.
      if (fail) return bridge::Future<int>::failure(std::make_exception_ptr(ReportPostError("ConnectionRefusedError")));
      bridge::Promise<int> p;
      // bodies already includes this post, hence the - 1. With {200, 200, 429} the third post
      // takes index min(3, 3) - 1 = 2, and a fourth would again take index 2. An empty script
      // answers 200. The promise is fulfilled before its future is handed out, so the answer is
      // there at once.
      p.set_value(statuses.empty() ? 200 : statuses[std::min(bodies.size(), statuses.size()) - 1]);
      return p.future();
    };
  }
};

// A real post that counts its requests.
struct CountingPost {
  // Counted before the real post starts, so an attempt that fails on the network or in the TLS
  // handshake counts as well. inner has to be set before the first post.
  int requests = 0;
  PostJsonFn inner;
  PostJsonFn fn() {
    return [this](const QUrl& url, const std::vector<PostHeader>& h, const QByteArray& body) {
      ++requests;
      return inner(url, h, body);
    };
  }
};

class ReportDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    clock = std::make_shared<ManualClock>();
  }
  // The ingest key never reaches a log line, whatever the test did.
  void TearDown() override {
    // Looks for the whole key in the lines still held at the end; a test that clears logs midway
    // has to check its earlier lines itself.
    for (const auto& line : logs) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  std::shared_ptr<ReportSender> senderWith(PostJsonFn post, std::string endpoint = "https://reports.example/v1/report",
                                           std::string key = kKey) {
    // The sender shares the fixture's clock, so advancing it in a test also moves the time the
    // sender sees. Its log callback appends to logs through the fixture pointer.
    return std::make_shared<ReportSender>(ReportSenderSettings{std::move(endpoint), std::move(key)}, clock,
                                          std::move(post), [this](const std::string& line) { logs.push_back(line); });
  }
  DiagnosticsQueue queueWith(const std::string& name, const std::vector<QueueItem>& items) {
    auto queue = DiagnosticsQueue::open(dir.path(), name);
    // Replaces whatever an earlier case left under the same name. Tests that loop over cases rely
    // on this to start each one with exactly the given items, and the wait makes sure the file is
    // written before a flush reads it.
    awaitVoid(queue.writeAll(items));
    return queue;
  }
  std::vector<QueueItem> stored(const DiagnosticsQueue& queue) { return awaitFuture(queue.readAll()); }
  std::int64_t now() const { return epochSeconds(clock->now()); }

  ts::ScratchDir dir{"report-delivery"};
  std::shared_ptr<ManualClock> clock;
  std::vector<std::string> logs;
};

TEST_F(ReportDeliveryTest, EnvelopeKeepsItsKeyOrderAndTheItemsOwn) {
  QueueItem item = QueueItem::object();
  item["recordId"] = "r-1";
  item["zeta"] = 1;
  item["alpha"] = "ü";
  EXPECT_EQ(reportEnvelope(item, kKindTelemetry, clock->now()),
            "{\"schema_version\":1,\"kind\":\"telemetry\",\"sent_at\":\"2026-01-01T00:00:00.000Z\","
            "\"report\":{\"recordId\":\"r-1\",\"zeta\":1,\"alpha\":\"ü\"}}");
}

TEST_F(ReportDeliveryTest, StatusClassesAndHeaders) {
  struct Case {
    int status;
    DeliveryResult result;
  };
  // Covers the edges of each class: 429 is the 4xx status that is worth another try, while 400 and
  // 404 are final. A 301 is not followed to success but treated as retryable, like the 5xx
  // answers.
  for (const Case& c : {Case{200, DeliveryResult::delivered}, Case{204, DeliveryResult::delivered},
                        Case{429, DeliveryResult::retryable}, Case{400, DeliveryResult::rejected},
                        Case{404, DeliveryResult::rejected}, Case{301, DeliveryResult::retryable},
                        Case{500, DeliveryResult::retryable}, Case{503, DeliveryResult::retryable}}) {
    ReportPostRecorder post;
    post.statuses = {c.status};
    auto sender = senderWith(post.fn());
    EXPECT_EQ(awaitFuture(sender->send(recordItem("r"), kKindTelemetry)), c.result) << c.status;
    ASSERT_EQ(post.headers.size(), 1u);
    // Stops before the indexing below if the count is off, and also pins that no further header is
    // sent.
    ASSERT_EQ(post.headers[0].size(), 2u);
    EXPECT_EQ(post.headers[0][0].name, "Content-Type");
    EXPECT_EQ(post.headers[0][0].value, "application/json; charset=utf-8");
    EXPECT_EQ(post.headers[0][1].name, "X-Ingest-Key");
    EXPECT_EQ(post.headers[0][1].value, kKey);
  }
}

// Without an https endpoint and a well-formed key nothing leaves the device,
// the queue stays, and the log says why without the key.
TEST_F(ReportDeliveryTest, NothingSentUntilConfigured) {
  struct Case {
    std::string endpoint;
    std::string key;
    std::string reason;
  };
  // 41 key characters plus CR and LF make 43 again, so a length check alone would accept it. The
  // characters themselves must be checked, as a line break ends a header line in HTTP.
  const std::string badKey = std::string(kKey).substr(0, 41) + "\r\n";
  for (const Case& c :
       {Case{"", kKey, "no report endpoint is set"}, Case{"http://reports.example/v1/report", kKey, "not an https URL"},
        Case{"https:///v1/report", kKey, "not an https URL"},
        Case{"https://reports.example/v1/report", "", "no ingest key is set"},
        Case{"https://reports.example/v1/report", badKey, "not 43 base64url"}}) {
    // logs[0] below must be the first line of this case, not of the one before.
    logs.clear();
    ReportPostRecorder post;
    auto sender = senderWith(post.fn(), c.endpoint, c.key);
    EXPECT_FALSE(sender->configured());
    auto queue = queueWith(kTelemetryQueueName, {recordItem("r1", now())});
    EXPECT_EQ(awaitFuture(TelemetryUploader(queue, sender, [] { return true; }).flush()), 0);
    // A direct send reports retryable rather than rejected, so a caller that acts on the result
    // keeps the item until the settings are complete.
    EXPECT_EQ(awaitFuture(sender->send(recordItem("r2"), kKindTelemetry)), DeliveryResult::retryable);
    EXPECT_TRUE(post.bodies.empty());
    EXPECT_EQ(stored(queue).size(), 1u);
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs[0].find(c.reason), std::string::npos) << logs[0];
    for (const auto& line : logs) {
      // An empty key is skipped because find("") matches at position 0 in any line and the check
      // would fail for no reason.
      if (!c.key.empty()) {
        // Searching for the first 20 characters also catches a shortened key, and the malformed
        // one, which the whole-key check in TearDown would miss.
        EXPECT_EQ(line.find(c.key.substr(0, 20)), std::string::npos) << line;
      }
    }
  }
}

// A connect while 12 records wait: a 429 on the third keeps the third to the
// twelfth; the first two are gone.
TEST_F(ReportDeliveryTest, RetryableStopsTheDrainAndKeepsTheRest) {
  std::vector<QueueItem> items;
  for (int i = 1; i <= 12; ++i) items.push_back(recordItem(std::string("r").append(std::to_string(i)), now()));
  auto queue = queueWith(kTelemetryQueueName, items);
  ReportPostRecorder post;
  post.statuses = {200, 200, 429};
  // flush() yields the number of delivered items, here r1 and r2. The 429 for r3 ends the walk, so
  // r4 to r12 are not even tried and exactly three bodies were posted.
  EXPECT_EQ(awaitFuture(TelemetryUploader(queue, senderWith(post.fn()), [] { return true; }).flush()), 2);
  EXPECT_EQ(post.bodies.size(), 3u);
  const auto left = idsOf(stored(queue), "recordId");
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(left.front(), "r3");
  EXPECT_EQ(left.back(), "r12");
  // "_queuedAt" stays in the file, never in what is sent.
  EXPECT_EQ(post.bodies[0].find("_queuedAt"), std::string::npos);
  // The queue time has to survive a failed try, or a waiting item would look new on each attempt
  // and never go stale.
  EXPECT_TRUE(stored(queue)[0].contains("_queuedAt"));
}

// The user switches sharing off while the first post is answered: the
// items read before it stay unsent.
TEST_F(ReportDeliveryTest, SharingSwitchedOffDuringTheWalkSendsNothingMore) {
  std::vector<QueueItem> items;
  for (int i = 1; i <= 3; ++i) items.push_back(recordItem(std::string("r").append(std::to_string(i)), now()));
  auto queue = queueWith(kTelemetryQueueName, items);
  bool sharing = true;
  ReportPostRecorder post;
  PostJsonFn recorded = post.fn();
  PostJsonFn switchingOff = [&](const QUrl& url, const std::vector<PostHeader>& h, const QByteArray& body) {
    // Switched off inside the first post, after the uploader has read the queue and found sharing
    // on.
    sharing = false;
    return recorded(url, h, body);
  };
  // The post under way still counts as delivered, hence 1. The switch is asked again before the
  // next item, so checking it once at the start of a flush would not be enough.
  EXPECT_EQ(awaitFuture(TelemetryUploader(queue, senderWith(switchingOff), [&] { return sharing; }).flush()), 1);
  EXPECT_EQ(post.bodies.size(), 1u);
}

// Items without a text id stay untouched; rejected and too-large ones go.
TEST_F(ReportDeliveryTest, SkippedRejectedAndTooLargeItems) {
  QueueItem noId = QueueItem::object();
  // The id is present but is a number, and removeById works on text ids.
  noId["recordId"] = 7;
  QueueItem huge = recordItem("big");
  // The padding alone is as long as the whole body limit, so the envelope around it is certain to
  // exceed it.
  huge["pad"] = std::string(kReportBodyMaxBytes, 'x');
  auto queue = queueWith(kTelemetryQueueName, {noId, recordItem("bad"), huge, recordItem("good")});
  ReportPostRecorder post;
  // The answers line up only because the item without a text id and the huge one cause no post:
  // 400 goes to "bad" and 200 to "good". One delivery, two posts and one untouched item follow.
  post.statuses = {400, 200};
  EXPECT_EQ(awaitFuture(TelemetryUploader(queue, senderWith(post.fn()), [] { return true; }).flush()), 1);
  EXPECT_EQ(post.bodies.size(), 2u);
  const auto left = stored(queue);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["recordId"], 7);
}

// A network failure: the error hook once, the queue as it was.
TEST_F(ReportDeliveryTest, NetworkFailureCallsTheHookOnceAndKeepsTheQueue) {
  auto queue = queueWith(kErrorSampleQueueName, {sampleItem("s1", now()), sampleItem("s2", now())});
  ReportPostRecorder post;
  post.fail = true;
  auto sender = senderWith(post.fn());
  int hooked = 0;
  sender->setErrorHook([&](std::exception_ptr) { ++hooked; });
  EXPECT_EQ(awaitFuture(ErrorSampleUploader(queue, sender, [] { return true; }).flush()), 0);
  // Each post would fail, so a second call would show that s2 was tried after s1 had failed.
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(idsOf(stored(queue), "sampleId"), (std::vector<std::string>{"s1", "s2"}));
  ASSERT_FALSE(logs.empty());
  // The origin is followed directly by "failed", which pins that the path of the endpoint is left
  // out of the line.
  EXPECT_NE(logs.back().find("to https://reports.example failed: ConnectionRefusedError"), std::string::npos)
      << logs.back();
}

// Seven stale and three fresh samples: the stale ones go unsent and do not
// count toward the five; eight fresh ones: five sent, three wait.
TEST_F(ReportDeliveryTest, ErrorSamplesFiveAtATimeStaleOnesFree) {
  {
    std::vector<QueueItem> items;
    // The stale items stand in front on purpose: if they used up the limit of five, the flush
    // would end before reaching a fresh one and yield 0 instead of 3.
    for (int i = 0; i < 7; ++i) items.push_back(sampleItem("old" + std::to_string(i), now() - 8 * 86400));
    for (int i = 0; i < 3; ++i) items.push_back(sampleItem("new" + std::to_string(i), now()));
    auto queue = queueWith(kErrorSampleQueueName, items);
    ReportPostRecorder post;
    EXPECT_EQ(awaitFuture(ErrorSampleUploader(queue, senderWith(post.fn()), [] { return true; }).flush()), 3);
    EXPECT_EQ(post.bodies.size(), 3u);
    EXPECT_TRUE(stored(queue).empty());
  }
  {
    std::vector<QueueItem> items;
    for (int i = 0; i < 8; ++i) items.push_back(sampleItem(std::string("s").append(std::to_string(i)), now()));
    auto queue = queueWith(kErrorSampleQueueName, items);
    ReportPostRecorder post;
    EXPECT_EQ(awaitFuture(ErrorSampleUploader(queue, senderWith(post.fn()), [] { return true; }).flush()), 5);
    // s0 to s4 went out in queue order; the rest keep their order for the next flush.
    EXPECT_EQ(idsOf(stored(queue), "sampleId"), (std::vector<std::string>{"s5", "s6", "s7"}));
  }
}

TEST_F(ReportDeliveryTest, FreshnessBoundary) {
  // An item with no queue time is fresh. The limit itself is inclusive: an age of exactly
  // kReportItemMaxAgeSeconds passes and one second more does not.
  EXPECT_TRUE(isFreshItem(recordItem("a"), clock->now()));
  EXPECT_TRUE(isFreshItem(recordItem("a", now() - kReportItemMaxAgeSeconds), clock->now()));
  EXPECT_FALSE(isFreshItem(recordItem("a", now() - kReportItemMaxAgeSeconds - 1), clock->now()));
}

TEST_F(ReportDeliveryTest, QueueFileRules) {
  EXPECT_TRUE(parseQueueText("").empty());
  EXPECT_TRUE(parseQueueText("not json").empty());
  EXPECT_TRUE(parseQueueText("{\"a\":1}").empty());
  // A single element that is not an object empties the whole result; the valid first element is
  // not rescued.
  EXPECT_TRUE(parseQueueText("[{\"a\":1},2]").empty());
  // Key order survives parsing, so a report read back from the file is sent with its keys as they
  // were written.
  EXPECT_EQ(parseQueueText("[{\"b\":1,\"a\":2}]").at(0).dump(), "{\"b\":1,\"a\":2}");

  auto queue = DiagnosticsQueue::open(dir.path(), kTelemetryQueueName);
  EXPECT_EQ(queue.file(), dir.path() / "diagnostics" / "telemetry-queue.json");
  // A queue that has not been written yet reads as empty instead of failing.
  EXPECT_TRUE(stored(queue).empty());
  // Appends queued back to back, also through a second opener, all land;
  // the 21st pushes the oldest out.
  auto other = DiagnosticsQueue::open(dir.path(), kTelemetryQueueName);
  // Odd numbers go through one object and even ones through the other, with no wait in between.
  // Only the last future is awaited, so the order must hold across both openers of the file, not
  // just within one of them.
  std::vector<bridge::Future<void>> appends;
  for (int i = 1; i <= 21; ++i)
    appends.push_back((i % 2 ? queue : other).append(recordItem(std::string("r").append(std::to_string(i)))));
  awaitVoid(appends.back());
  const auto ids = idsOf(stored(queue), "recordId");
  // 21 appends leave 20 items, r2 to r21; removing r5 then leaves 19.
  ASSERT_EQ(ids.size(), kDiagnosticsQueueMaxItems);
  EXPECT_EQ(ids.front(), "r2");
  EXPECT_EQ(ids.back(), "r21");
  awaitVoid(queue.removeById("r5"));
  EXPECT_EQ(stored(queue).size(), 19u);
  awaitVoid(queue.clear());
  EXPECT_TRUE(stored(queue).empty());
}

// ---- against nginx on loopback over HTTPS with a test CA ----

class ReportDeliveryNginxTest : public ReportDeliveryTest {
 protected:
  static void SetUpTestSuite() {
    scratch = new ts::ScratchDir("report-nginx");
    nginx = new ts::Nginx(scratch->path());
    // nginx itself compares the key, so "/ok" gives 204 only if both headers arrived over the wire
    // exactly as expected; otherwise it answers 401 or 415 and the delivery tests fail.
    const std::string keyCheck = std::string("if ($http_x_ingest_key != \"") + kKey + "\") { return 401; }\n";
    nginx->add_https_config(
        "location = /ok/v1/report { " + keyCheck +
        " if ($content_type != \"application/json; charset=utf-8\") { return 415; }\n return 204; }\n"
        "location = /s429/v1/report { return 429; }\n"
        "location = /s503/v1/report { return 503; }\n"
        "location = /s404/v1/report { return 404; }\n"
        // A POST to a file is refused; answered with the file instead.
        "location = /big/v1/report { error_page 405 =200 $uri; }\n");
    // If nginx can't start, the reason is kept and SetUp skips each test of the suite with it,
    // instead of failing them.
    if (auto started = nginx->start(); !started) {
      skipWhy = new std::string(started.error());
      return;
    }
    std::filesystem::create_directories(nginx->root() / "big" / "v1");
    // 1 MiB, sixteen times the 64 KiB the answer reader is meant to take. The file path equals the
    // request path, because error_page serves $uri.
    nginx->serve("big/v1/report", std::string(1 << 20, 'b'));
  }
  static void TearDownTestSuite() {
    // nginx goes before the scratch directory it was given to work in. The pointers are then
    // reset, so a repeated run of the suite starts clean and does not see an old skip reason.
    delete nginx;
    delete scratch;
    delete skipWhy;
    nginx = nullptr;
    scratch = nullptr;
    skipWhy = nullptr;
  }
  void SetUp() override {
    ReportDeliveryTest::SetUp();
    if (skipWhy) GTEST_SKIP() << *skipWhy;
  }
  // A sender on the real post trusting the test CA, counting requests.
  std::shared_ptr<ReportSender> realSender(const std::string& path, CountingPost& counter,
                                           std::filesystem::path roots = {}) {
    // Empty roots stand for the test CA. The sender keeps a pointer to counter, so counter must be
    // declared before the sender and outlive it.
    counter.inner = qtPostJson(PostOptions{roots.empty() ? nginx->ca() : roots, kReportPostLimit, clock});
    return senderWith(counter.fn(), nginx->https(path + "/v1/report"));
  }

  static inline ts::ScratchDir* scratch = nullptr;
  static inline ts::Nginx* nginx = nullptr;
  static inline std::string* skipWhy = nullptr;
};

TEST_F(ReportDeliveryNginxTest, ExactlyTheLimitIsSentOneMoreByteIsTooLargeAndRemoved) {
  QueueItem exact = recordItem("exact", now());
  // The empty pad is added before measuring so that its key, quotes and comma are part of base.
  // Each "p" then adds exactly one byte: if base were 150, the pad would be the limit minus 150.
  exact["pad"] = "";
  QueueItem copy = exact;
  // "_queuedAt" is not sent, so leaving it in would make base too large and the body shorter than
  // the limit.
  copy.erase("_queuedAt");
  const std::size_t base = reportEnvelope(copy, kKindTelemetry, clock->now()).size();
  exact["pad"] = std::string(kReportBodyMaxBytes - base, 'p');
  QueueItem over = exact;
  // "extra" has as many letters as "exact", which leaves the one additional pad byte as the sole
  // difference in size.
  over["recordId"] = "extra";
  over["pad"] = std::string(kReportBodyMaxBytes - base + 1, 'p');
  copy = over;
  copy.erase("_queuedAt");
  ASSERT_EQ(reportEnvelope(copy, kKindTelemetry, clock->now()).size(), kReportBodyMaxBytes + 1);
  copy = exact;
  // Besides the size check, this is the item sent below: a direct send gets it without the queue
  // field, just as it was measured.
  copy.erase("_queuedAt");
  ASSERT_EQ(reportEnvelope(copy, kKindTelemetry, clock->now()).size(), kReportBodyMaxBytes);

  CountingPost counter;
  auto sender = realSender("ok", counter);
  EXPECT_EQ(awaitFuture(sender->send(copy, kKindTelemetry)), DeliveryResult::delivered);
  EXPECT_EQ(counter.requests, 1);

  auto queue = queueWith(kTelemetryQueueName, {over, recordItem("after", now())});
  EXPECT_EQ(awaitFuture(TelemetryUploader(queue, sender, [] { return true; }).flush()), 1);
  EXPECT_EQ(counter.requests, 2);  // only "after" was posted
  // The item that is too large is removed without a post, and it does not stop the walk: "after"
  // behind it is still delivered.
  EXPECT_TRUE(stored(queue).empty());
}

TEST_F(ReportDeliveryNginxTest, RetryableStatusesKeepRejectedRemoves) {
  struct Case {
    std::string path;
    DeliveryResult result;
    std::size_t left;
  };
  for (const Case& c : {Case{"s429", DeliveryResult::retryable, 1}, Case{"s503", DeliveryResult::retryable, 1},
                        Case{"s404", DeliveryResult::rejected, 0}, Case{"ok", DeliveryResult::delivered, 0}}) {
    CountingPost counter;
    auto sender = realSender(c.path, counter);
    EXPECT_EQ(awaitFuture(sender->send(recordItem("probe"), kKindTelemetry)), c.result) << c.path;
    auto queue = queueWith(kTelemetryQueueName, {recordItem("r1", now())});
    // The count is not checked, since it differs by case (1 for "ok", 0 for the others); what
    // matters is what remains in the file.
    awaitFuture(TelemetryUploader(queue, sender, [] { return true; }).flush());
    EXPECT_EQ(stored(queue).size(), c.left) << c.path;
    // One request for the direct probe and one for r1 from the queue.
    EXPECT_EQ(counter.requests, 2) << c.path;
  }
}

TEST_F(ReportDeliveryNginxTest, SevenDaysOldIsSentEightDaysOldRemovedUnsent) {
  // The stale item comes first, so the flush has to drop it and carry on. Seven days, 604800
  // seconds, is still within the age limit; eight days, 691200 seconds, is not.
  auto queue = queueWith(kTelemetryQueueName,
                         {recordItem("eight", now() - 8 * 86400), recordItem("seven", now() - 7 * 86400)});
  CountingPost counter;
  EXPECT_EQ(awaitFuture(TelemetryUploader(queue, realSender("ok", counter), [] { return true; }).flush()), 1);
  EXPECT_EQ(counter.requests, 1);
  EXPECT_TRUE(stored(queue).empty());
}

TEST_F(ReportDeliveryNginxTest, TenSamplesGoFivePlusFive) {
  std::vector<QueueItem> items;
  for (int i = 0; i < 10; ++i) items.push_back(sampleItem(std::string("s").append(std::to_string(i)), now()));
  auto queue = queueWith(kErrorSampleQueueName, items);
  CountingPost counter;
  auto sender = realSender("ok", counter);
  // The same uploader is flushed twice to show that the limit of five applies per flush and is not
  // used up over its lifetime.
  const ErrorSampleUploader uploader(queue, sender, [] { return true; });
  EXPECT_EQ(awaitFuture(uploader.flush()), 5);
  EXPECT_EQ(idsOf(stored(queue), "sampleId").front(), "s5");
  EXPECT_EQ(awaitFuture(uploader.flush()), 5);
  EXPECT_TRUE(stored(queue).empty());
  EXPECT_EQ(counter.requests, 10);
}

// Statistics off: neither queue sends, and both are emptied, also the
// records queued before the switch went off.
TEST_F(ReportDeliveryNginxTest, StatisticsOffSendsNothingAndClearsBothQueues) {
  auto records = queueWith(kTelemetryQueueName, {recordItem("r1", now()), recordItem("r2", now())});
  auto samples = queueWith(kErrorSampleQueueName, {sampleItem("s1", now())});
  CountingPost counter;
  auto sender = realSender("ok", counter);
  const auto off = [] { return false; };
  EXPECT_EQ(awaitFuture(TelemetryUploader(records, sender, off).flush()), 0);
  EXPECT_EQ(awaitFuture(ErrorSampleUploader(samples, sender, off).flush()), 0);
  EXPECT_EQ(counter.requests, 0);
  EXPECT_TRUE(stored(records).empty());
  EXPECT_TRUE(stored(samples).empty());
}

// Only the given roots are trusted: the system bundle does not know the
// test CA, so the post fails and the item stays.
TEST_F(ReportDeliveryNginxTest, OnlyTheGivenRootsAreTrusted) {
  CountingPost counter;
  auto sender = realSender("ok", counter, kDefaultTrustedRoots);
  int hooked = 0;
  sender->setErrorHook([&](std::exception_ptr) { ++hooked; });
  auto queue = queueWith(kTelemetryQueueName, {recordItem("r1", now())});
  EXPECT_EQ(awaitFuture(TelemetryUploader(queue, sender, [] { return true; }).flush()), 0);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(stored(queue).size(), 1u);
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("SslHandshakeFailedError"), std::string::npos) << logs.back();
  EXPECT_EQ(logs.back().find("/ok/v1/report"), std::string::npos) << logs.back();
}

// An endless answer is read to 64 KiB and no further; the status counts.
TEST_F(ReportDeliveryNginxTest, LongAnswerIsCutAt64KiB) {
  // Calls the post layer directly, because the sender's result does not tell how much of the
  // answer was read.
  const auto answer = awaitFuture(postJsonAnswer(QUrl(QString::fromStdString(nginx->https("big/v1/report"))),
                                                 {{"Content-Type", "application/json; charset=utf-8"}},
                                                 QByteArray("{}"), PostOptions{nginx->ca(), kReportPostLimit, clock}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.bodyCut);
  // The reader goes past the limit before it cuts, but by no more than 16 KiB: at most 81920 of
  // the 1048576 bytes served.
  EXPECT_GT(answer.bodyBytesRead, kReportAnswerMaxBytes);
  EXPECT_LE(answer.bodyBytesRead, kReportAnswerMaxBytes + 16384);
}

// A peer that takes the connection and never answers: nothing until the
// limit, then retryable, the hook once and the item kept.
TEST_F(ReportDeliveryTest, SilentEndpointIsRetryableAtTheLimit) {
  // A plain TCP server that reads and discards bytes, so the TLS handshake of the post gets no
  // reply. Port 0 lets the system choose a free one.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  std::vector<QTcpSocket*> peers;
  qint64 heard = 0;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    // One signal may stand for several waiting connections, so the loop takes them until none is
    // left.
    while (QTcpSocket* s = silent.nextPendingConnection()) {
      peers.push_back(s);
      QObject::connect(s, &QTcpSocket::readyRead, [&heard, s] { heard += s->readAll().size(); });
    }
  });
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(silent.serverPort()) + "/v1/report";
  CountingPost counter;
  counter.inner = qtPostJson(PostOptions{kDefaultTrustedRoots, 5s, clock});
  auto sender = senderWith(counter.fn(), endpoint);
  int hooked = 0;
  sender->setErrorHook([&](std::exception_ptr) { ++hooked; });
  auto queue = queueWith(kTelemetryQueueName, {recordItem("r1", now())});
  // The uploader is a temporary that is gone after this line while its flush is still running, so
  // the flush must not depend on the uploader object staying alive.
  const auto flushed = TelemetryUploader(queue, sender, [] { return true; }).flush();
  // The first bytes heard prove that the post is under way before the clock is moved.
  ASSERT_TRUE(testing::runUntil([&] { return heard > 0; }));
  // 4900 ms is just short of the 5 s limit and the next 100 ms reach it exactly. Running pending
  // work in between gives a limit that fires too early the chance to show.
  clock->advance(4900ms);
  testing::runPending();
  EXPECT_FALSE(flushed.ready());
  clock->advance(100ms);
  EXPECT_EQ(awaitFuture(flushed), 0);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(stored(queue).size(), 1u);
  EXPECT_NE(logs.back().find("no answer within the time limit"), std::string::npos) << logs.back();
}

// ---- when the drains run ----

struct ReportStepScript {
  int telemetryStarts = 0;
  int sampleStarts = 0;
  int beforeStarts = 0;
  // One promise serves all connects: once it is fulfilled, the samples of a later connect no
  // longer have to wait.
  bridge::Promise<void> before;
  bool throwTelemetry = false;
  ConnectUploadSteps steps() {
    return ConnectUploadSteps{[this]() -> bridge::Future<int> {
                                ++telemetryStarts;
                                // The step can fail in two ways, by throwing before it returns a
                                // future or, as below, through a failed future. The caller has to
                                // handle both.
                                if (throwTelemetry) throw std::runtime_error("queue file unreadable");
                                return bridge::Future<int>::failure(
                                    std::make_exception_ptr(std::runtime_error("async")));
                              },
                              [this] {
                                ++beforeStarts;
                                return before.future();
                              },
                              [this] {
                                ++sampleStarts;
                                bridge::Promise<int> p;
                                p.set_value(1);
                                return p.future();
                              }};
  }
};

TEST_F(ReportDeliveryTest, UploadsStartOnEachChangeIntoConnected) {
  ReportStepScript script;
  ReportUploadsOnConnect uploads(script.steps(), [this](const std::string& line) { logs.push_back(line); });
  uploads.phaseChanged(false);
  EXPECT_EQ(script.telemetryStarts, 0);
  uploads.phaseChanged(true);
  EXPECT_EQ(script.telemetryStarts, 1);
  EXPECT_EQ(script.beforeStarts, 1);
  // The samples wait for the step before them.
  EXPECT_EQ(script.sampleStarts, 0);
  script.before.set_value();
  // Checked without running the loop, so the samples must start directly when the promise is
  // fulfilled.
  EXPECT_EQ(script.sampleStarts, 1);
  uploads.phaseChanged(true);  // still connected
  EXPECT_EQ(script.telemetryStarts, 1);
  uploads.phaseChanged(false);
  script.throwTelemetry = true;
  uploads.phaseChanged(true);  // a throw is logged, the samples still go
  EXPECT_EQ(script.telemetryStarts, 2);
  EXPECT_EQ(script.beforeStarts, 2);
  // One line per connect: the failed future on the first, the throw on the second. The exact match
  // on the first line pins that the type of the exception is logged and its message, "async", is
  // not.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "[ReportUploader] the statistics upload failed: runtime_error");
}

TEST_F(ReportDeliveryTest, NetworkChangeStartsTheProblemReportFlushAndSwallowsFailures) {
  int starts = 0;
  ReportsOnNetworkChange trigger(
      [&]() -> bridge::Future<int> {
        // The first change makes the start itself throw, the second returns a failed future.
        // Neither may escape networkChanged(), and each leaves one log line.
        if (++starts == 1) throw std::runtime_error("cannot start");
        return bridge::Future<int>::failure(std::make_exception_ptr(std::runtime_error("failed")));
      },
      [this](const std::string& line) { logs.push_back(line); });
  trigger.networkChanged();
  trigger.networkChanged();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(logs.size(), 2u);
}

}  // namespace vexo::app::tunnels::report_delivery_test
