// The controller client against a real engine's control API, and its pipe
// opener against listeners the test makes: a busy one and one whose peer
// the platform refuses.

#include "core/clash_adapter/controller_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "core/clash_adapter/test_engine.hpp"
#include "base/log/log.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::core::clash_adapter {
namespace {

using engine::test_support::run;

std::expected<IpcResponse, IpcError> call(const std::string& pipe, const std::string& secret, IpcRequest request) {
  return run(ipc_request(pipe, secret, std::move(request)));
}

std::optional<std::string> header(const IpcRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(ControllerClient, AnswersOfTheControlApiAreResponses) {
  VEXO_NEED_TEST_ENGINE(engine);
  struct Case {
    std::string target;
    std::string secret;
    unsigned status;
  };
  for (const auto& c : {Case{"/version", engine.secret, 200}, Case{"/no/such/route", engine.secret, 404},
                        Case{"/version", "not-the-secret", 401}}) {
    auto answer = call(engine.pipe, c.secret, get_request(c.target));
    ASSERT_TRUE(answer) << c.target << ": " << answer.error().text;
    EXPECT_EQ(answer->status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_NE(answer->body.find("\"version\""), std::string::npos) << answer->body;
    }
  }
}

TEST(ControllerClient, JsonRequestCarriesItsBody) {
  VEXO_NEED_TEST_ENGINE(engine);
  auto answer = call(engine.pipe, engine.secret, json_request("PUT", "/proxies/PROXY", R"({"name":"DIRECT"})"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 202u) << answer->body;
}

TEST(ControllerClient, SecretWithALineBreakIsNotSent) {
  VEXO_NEED_TEST_ENGINE(engine);
  const std::string secret = engine.secret + "\r\nx-injected: 1";
  log::CaptureSink logs;
  IpcRequest request = get_request("/version");
  request.headers.emplace_back("authorization", "Bearer stale");
  authorize_control_request(secret, request);
  EXPECT_FALSE(header(request, "authorization"));
  EXPECT_TRUE(logs.contains("control-plane secret is not a valid header value; request will be refused"));
  for (const auto& event : logs.events()) EXPECT_EQ(log::format_event(event).find(engine.secret), std::string::npos);

  auto answer = call(engine.pipe, secret, get_request("/version"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 401u);

  authorize_control_request("good", request);
  EXPECT_EQ(header(request, "authorization"), "Bearer good");
}

TEST(ControllerClient, MissingPipeFailsAtOnce) {
  auto answer = call(fmt::format("\\\\.\\pipe\\vexo-adapter-none-{}", ::getpid()), "s", get_request("/version"));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("No such file or directory"), std::string::npos) << answer.error().text;
  auto bad = call("not a pipe path", "s", get_request("/version"));
  EXPECT_FALSE(bad);
}

// The open's error text; empty when it opened.
boost::asio::awaitable<std::string> open_error(std::string pipe, std::chrono::milliseconds budget) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto opened = co_await connect_controller_pipe(ex, std::move(pipe), budget);
  co_return opened ? std::string() : opened.error().text;
}

// A listener made by the test at the endpoint of a pipe name.
struct TestListener {
  std::string pipe = fmt::format("\\\\.\\pipe\\vexo-adapter-listener-{}", ::getpid());
  std::unique_ptr<platform::PipeListener> listener;
  TestListener() {
    auto made = platform::local_pipes()->create(pipe);
    if (made) listener = std::move(*made);
  }
};

TEST(ControllerClient, BusyPipeIsRetriedUntilItsBudgetThenReported) {
  TestListener server;
  ASSERT_TRUE(server.listener);
  // A backlog of none holds one waiting client; the next finds it full.
  ASSERT_EQ(::listen(server.listener->native_handle(), 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = server.listener->endpoint().string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const auto busy = run(open_error(server.pipe, std::chrono::milliseconds(100)));
  EXPECT_NE(busy.find("Resource temporarily unavailable"), std::string::npos) << busy;

  // Room again (the waiting client taken): the next open succeeds.
  const int taken = ::accept(server.listener->native_handle(), nullptr, nullptr);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(run(open_error(server.pipe, std::chrono::milliseconds(100))), "");
  ::close(taken);
  ::close(waiting);
}

// The platform's service with its peer check answering no.
class RefusingPipes : public platform::LocalPipes {
 public:
  explicit RefusingPipes(std::shared_ptr<platform::LocalPipes> real) : real_(std::move(real)) {}
  std::expected<std::unique_ptr<platform::PipeListener>, platform::OsError> create(std::string_view p) override {
    return real_->create(p);
  }
  bool peer_allowed(int) override { return false; }
  std::expected<std::filesystem::path, platform::OsError> endpoint_of(std::string_view p) override {
    return real_->endpoint_of(p);
  }

 private:
  std::shared_ptr<platform::LocalPipes> real_;
};

TEST(ControllerClient, RefusedPeerGetsNoSecret) {
  TestListener server;
  ASSERT_TRUE(server.listener);
  platform::set_local_pipes(std::make_shared<RefusingPipes>(platform::make_platform_local_pipes()));
  auto answer = call(server.pipe, "the-secret", get_request("/version"));
  platform::set_local_pipes(nullptr);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("neither this user nor root"), std::string::npos) << answer.error().text;
  const int conn = ::accept(server.listener->native_handle(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char byte = 0;
  EXPECT_EQ(::recv(conn, &byte, 1, 0), 0);  // closed without a byte
  ::close(conn);
}

}  // namespace
}  // namespace vexo::core::clash_adapter
