/*
 * Checks the messenger and the method channels on top of it, mostly by stepping a ManualExecutor:
 * a test sends, drains the queue and compares what the callbacks recorded. The callbacks capture
 * test locals by reference, so those locals have to stay in scope while tasks can still run. The
 * last test uses a Qt event loop instead and waits for a real round trip.
 */
#include "uikit/messenger.hpp"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include "uikit/method_channel.hpp"
#include "uikit/qt_executor.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::uikit {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Messenger, DeliveryAndReplyAreQueuedNeverInline) {
  ManualExecutor loop;
  MessengerLink link(loop);
  bool in_handler = false, in_send = false;
  std::vector<std::string> events;
  // A handler on the sending side itself is not the receiver.
  link.app().set_handler("ch", [](Bytes, Responder r) { r(Bytes{9}); });
  link.host().set_handler("ch", [&](Bytes message, Responder respond) {
    // The two flags are true only while their call is on the stack, so a delivery made inline
    // would trip the expectation in the other callback.
    in_handler = true;
    EXPECT_FALSE(in_send);
    events.push_back("handled " + std::string(message.begin(), message.end()));
    respond(text("pong"));
    respond(text("second answer is ignored"));
    in_handler = false;
  });
  in_send = true;
  link.app().send("ch", text("ping"), [&](ReplyStatus status, Bytes reply) {
    EXPECT_FALSE(in_handler);  // not delivered inside the responder call
    EXPECT_EQ(status, ReplyStatus::replied);
    events.push_back("reply " + std::string(reply.begin(), reply.end()));
  });
  in_send = false;
  EXPECT_TRUE(events.empty());
  // Only the message is queued so far; the reply task does not exist until the handler has run.
  EXPECT_EQ(loop.pending(), 1u);
  EXPECT_TRUE(loop.run_one());
  EXPECT_EQ(events, (std::vector<std::string>{"handled ping"}));
  // Exactly one task is left, because the second respond() found the answer already given and
  // posted nothing.
  EXPECT_EQ(loop.run_all(), 1u);
  EXPECT_EQ(events, (std::vector<std::string>{"handled ping", "reply pong"}));
}

TEST(Messenger, MissingHandlerIsDistinctAndDroppedResponderGivesEmptyReply) {
  ManualExecutor loop;
  MessengerLink link(loop);
  auto& messenger = link.host();
  std::vector<std::pair<ReplyStatus, Bytes>> got;
  auto record = [&](ReplyStatus s, Bytes b) { got.emplace_back(s, std::move(b)); };
  messenger.send("nobody", text("x"), record);
  // The lambda lets its Responder go at once, and destroying the shared state sends the empty
  // reply.
  link.app().set_handler("silent", [](Bytes, Responder) {});
  messenger.send("silent", text("x"), record);
  loop.run_all();
  // One reply per send, in sending order: "nobody" first, then "silent".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, ReplyStatus::no_handler);
  EXPECT_EQ(got[1].first, ReplyStatus::replied);
  EXPECT_TRUE(got[1].second.empty());

  // Removing the handler before delivery: the queued message finds none.
  got.clear();
  messenger.send("silent", text("x"), record);
  link.app().set_handler("silent", {});
  loop.run_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, ReplyStatus::no_handler);
}

TEST(Messenger, NothingRunsAfterTheMessengerIsGone) {
  ManualExecutor loop;
  bool called = false;
  {
    MessengerLink link(loop);
    link.app().set_handler("ch", [&](Bytes, Responder) { called = true; });
    link.host().send("ch", {}, [&](ReplyStatus, Bytes) { called = true; });
  }
  // The message task is still queued and does run, but its weak pointer no longer locks. Neither
  // the handler nor the reply callback is called, not even with no_handler.
  loop.run_all();
  EXPECT_FALSE(called);
}

// One shape for the four ways an invocation can end; value holds the result on success and the
// details on error.
struct Outcome {
  std::string kind;
  Value value;
  std::string code, message;
};

// The callbacks refer to out, so the vector must outlive every invocation still waiting in the
// loop.
MethodResultCallbacks recorder(std::vector<Outcome>& out) {
  MethodResultCallbacks cb;
  cb.on_success = [&out](Value v) { out.push_back({"success", std::move(v), "", ""}); };
  cb.on_error = [&out](std::string c, std::string m, Value d) {
    out.push_back({"error", std::move(d), std::move(c), std::move(m)});
  };
  cb.on_not_implemented = [&out] { out.push_back({"not_implemented", {}, "", ""}); };
  cb.on_no_handler = [&out] { out.push_back({"no_handler", {}, "", ""}); };
  return cb;
}

TEST(MethodChannel, RoundTripOfEveryAnswer) {
  ManualExecutor loop;
  MessengerLink link(loop);
  MethodChannel server(link.host(), "vexo/links");
  MethodChannel client(link.app(), "vexo/links");
  std::vector<MethodCall> calls;
  server.set_method_call_handler([&](const MethodCall& call, MethodResult result) {
    calls.push_back(call);
    // success() returns void, so this return only leaves the lambda before the later answers are
    // reached.
    if (call.method == "takePending") return result.success(ValueList{Value("clash://a")});
    if (call.method == "fail") return result.error("E1", "went wrong", Value(std::int32_t{3}));
    result.not_implemented();
  });
  std::vector<Outcome> out;
  client.invoke_method("takePending", Value(), recorder(out));
  client.invoke_method("fail", Value(ValueMap{{Value("k"), Value(1.5)}}), recorder(out));
  client.invoke_method("other", Value(), recorder(out));
  // A temporary channel is enough, since the queued work holds the name and the callbacks but not
  // the channel. This call goes from host to app, where no handler is installed.
  MethodChannel(link.host(), "vexo/display").invoke_method("prepareRelaunch", Value(), recorder(out));
  EXPECT_TRUE(out.empty());
  // The four messages run first and each queues its reply behind the others, so eight tasks run in
  // total.
  loop.run_all();
  ASSERT_EQ(out.size(), 4u);
  // Replies arrive in the order of the calls, the missing handler's too.
  EXPECT_EQ(out[0].kind, "success");
  EXPECT_EQ(out[0].value, Value(ValueList{Value("clash://a")}));
  EXPECT_EQ(out[1].kind, "error");
  EXPECT_EQ(out[1].code, "E1");
  EXPECT_EQ(out[1].message, "went wrong");
  EXPECT_EQ(out[1].value, Value(std::int32_t{3}));
  EXPECT_EQ(out[2].kind, "not_implemented");
  EXPECT_EQ(out[3].kind, "no_handler");
  // The fourth call found no handler, so only three were recorded.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].arguments, Value(ValueMap{{Value("k"), Value(1.5)}}));
}

TEST(MethodChannel, MalformedBytesGiveErrorsNotCrashes) {
  ManualExecutor loop;
  MessengerLink link(loop);
  // The handler outlives this temporary channel because the messenger stores it.
  MethodChannel(link.host(), "ch").set_method_call_handler([](const MethodCall&, MethodResult r) { r.success(); });
  std::vector<ReplyStatus> statuses;
  Bytes reply;
  // 0x0a is 10, one past the highest value tag (kMap, 9), so the call fails to decode at its first
  // byte.
  link.app().send("ch", Bytes{0x0a}, [&](ReplyStatus s, Bytes b) {
    statuses.push_back(s);
    reply = std::move(b);
  });
  // 0x07 is neither of the two reply kinds, 0 and 1, so here the failure arises on the calling
  // side.
  link.host().set_handler("garbage", [](Bytes, Responder r) { r(Bytes{0x07}); });
  std::vector<Outcome> out;
  MethodChannel(link.app(), "garbage").invoke_method("m", Value(), recorder(out));
  loop.run_all();
  // The raw send bypasses MethodChannel, so the test has to decode the reply itself to see the
  // error the channel sent.
  auto decoded = decode_reply(reply);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(std::holds_alternative<MethodError>(*decoded));
  EXPECT_EQ(std::get<MethodError>(*decoded).code, "bad_call");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, "error");
  EXPECT_EQ(out[0].code, "bad_reply");
}

TEST(QtExecutor, PostsToTheEventLoop) {
  auto& app = testing::qt_test_app();
  QtExecutor executor(&app);
  MessengerLink link(executor);
  MethodChannel(link.host(), "vexo/status_item").set_method_call_handler([](const MethodCall& call, MethodResult r) {
    r.success(call.method);
  });
  MethodChannel channel(link.app(), "vexo/status_item");
  Value got;
  bool done = false;
  QEventLoop loop;
  MethodResultCallbacks cb;
  cb.on_success = [&](Value v) {
    got = std::move(v);
    done = true;
    // Ends exec() below as soon as the reply has arrived.
    loop.quit();
  };
  channel.invoke_method("update", Value(), cb);
  // invoke_method() only posts, and no event loop has run since, so the reply cannot be here yet.
  EXPECT_FALSE(done);
  // Without a reply, exec() returns after 5000 ms and the check of done fails instead of the test
  // hanging.
  QTimer::singleShot(5000, &loop, [&] { loop.quit(); });  // safety net only
  loop.exec();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, Value("update"));
}

}  // namespace
}  // namespace vexo::uikit
