#include "uikit/host_link.hpp"

#include <map>

#include <gtest/gtest.h>
#include <QTimer>

#include "uikit/method_channel.hpp"
#include "uikit/qt_executor.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::uikit {
namespace {

// A desktop program behind the C services: it answers "takePending" on
// "vexo/links" and records what the module installs and answers.
struct FakeHost {
  static FakeHost& of(void* host) { return *static_cast<FakeHost*>(host); }
  static void send(void* host, const char* channel, const uint8_t* data, size_t size, vexo_reply_fn reply,
                   void* context) {
    FakeHost& self = of(host);
    self.sent.push_back(channel);
    auto call = decode_method_call({data, size});
    const bool served = std::string(channel) == "vexo/links";
    QTimer::singleShot(0, [reply, context, served, call] {
      if (!reply) return;
      if (!served) return reply(context, VEXO_REPLY_NO_HANDLER, nullptr, 0);
      Bytes answer = encode_reply(MethodSuccess{Value(ValueList{Value(call ? call->method : "?")})});
      reply(context, VEXO_REPLY_OK, answer.data(), answer.size());
    });
  }
  static void set_handler(void* host, const char* channel, vexo_message_handler_fn handler, void* context) {
    FakeHost& self = of(host);
    if (!handler) {
      self.handlers.erase(channel);
      return;
    }
    self.handlers[channel] = {handler, context};
  }
  static void respond(void* host, vexo_responder*, const uint8_t* data, size_t size) {
    of(host).replies.emplace_back(data, data + size);
  }
  vexo_host_services services() {
    vexo_host_services s{};
    s.struct_size = sizeof s;
    s.host = this;
    s.send = &send;
    s.set_handler = &set_handler;
    s.respond = &respond;
    return s;
  }
  std::vector<std::string> sent;
  std::map<std::string, std::pair<vexo_message_handler_fn, void*>> handlers;
  std::vector<Bytes> replies;
};

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

TEST(HostServicesLink, CarriesForwardedChannelsBothWays) {
  testing::qt_test_app();
  FakeHost fake;
  const vexo_host_services services = fake.services();
  QObject context;
  QtExecutor executor(&context);
  {
    HostServicesLink link(&services, executor);
    link.forward("vexo/links");
    link.forward("vexo/status_item");
    link.forward("vexo/links");  // once is enough
    EXPECT_EQ(fake.handlers.size(), 2u);

    // Module to host, with the host's answer.
    std::optional<Value> answer;
    MethodResultCallbacks cb;
    cb.on_success = [&](Value v) { answer = std::move(v); };
    MethodChannel(link.app(), "vexo/links").invoke_method("takePending", Value(), cb);
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, Value(ValueList{Value("takePending")}));

    // A channel the host does not serve reads as not implemented.
    bool notImplemented = false;
    MethodResultCallbacks none;
    none.on_not_implemented = [&] { notImplemented = true; };
    MethodChannel(link.app(), "vexo/status_item").invoke_method("show", Value(), none);
    ASSERT_TRUE(waitFor([&] { return notImplemented; }));

    // Host to module: before the module's handler an empty reply, then its answer.
    auto deliver = [&](const MethodCall& call) {
      Bytes bytes = encode_method_call(call);
      auto [handler, ctx] = fake.handlers.at("vexo/links");
      handler(ctx, bytes.data(), bytes.size(), nullptr);
    };
    deliver({"link", Value("clash://a")});
    ASSERT_TRUE(waitFor([&] { return fake.replies.size() == 1; }));
    EXPECT_TRUE(fake.replies[0].empty());
    std::vector<std::string> got;
    MethodChannel(link.app(), "vexo/links").set_method_call_handler([&](const MethodCall& call, MethodResult r) {
      got.push_back(*call.arguments.get_if<std::string>());
      r.success();
    });
    deliver({"link", Value("clash://b")});
    ASSERT_TRUE(waitFor([&] { return fake.replies.size() == 2; }));
    EXPECT_EQ(got, std::vector<std::string>{"clash://b"});
    EXPECT_EQ(decode_reply(fake.replies[1]), MethodReply(MethodSuccess{}));
  }
  // Gone: the host calls the module no more.
  EXPECT_TRUE(fake.handlers.empty());
}

}  // namespace
}  // namespace vexo::uikit
