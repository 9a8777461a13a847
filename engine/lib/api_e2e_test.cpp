// The control API of a running engine, configured from YAML with
// "external-controller-ipc" and driven by curl over the local socket: the
// bearer check, the version, the settings without secrets, a select group
// over dante switched by PUT and its delay through a loopback nginx.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "engine/services/provider/provider_test_support.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/engine.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::engine::lib {
namespace {

using proxy::socks::dante_test::DanteServer;

constexpr std::string_view kSecret = "e2e-Secret-1";

class ApiEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::find_program("curl")) GTEST_SKIP() << "curl is not installed";
    if (auto started = nginx_.start(); !started) GTEST_SKIP() << started.error();
    nginx_.serve("gen", "");
    if (auto why = dante_.start(DanteServer::Auth::None); !why.empty()) GTEST_SKIP() << why;
    pipe_ = fmt::format("\\\\.\\pipe\\vexo-api-e2e-{}", ::getpid());
    auto endpoint = platform::local_pipes()->endpoint_of(pipe_);
    ASSERT_TRUE(endpoint);
    socket_ = endpoint->string();
    controller_tcp_ = test_support::free_loopback_port();
    const std::uint16_t mixed = test_support::free_loopback_port();
    mixed_ = mixed;
    const std::string text = fmt::format(
        "mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nsecret: {}\n"
        "authentication: ['lan-user:lan-password']\n"
        "external-controller: 127.0.0.1:{}\nexternal-controller-ipc: '{}'\n"
        "proxies:\n  - {{name: dead, type: socks5, server: 127.0.0.1, port: {}}}\n"
        "  - {{name: dante, type: socks5, server: 127.0.0.1, port: {}}}\n"
        "proxy-groups:\n  - {{name: sel, type: select, proxies: [dead, dante]}}\nrules:\n  - MATCH,sel\n",
        mixed, kSecret, controller_tcp_, pipe_, dead_.port(), dante_.port());
    dir_.write("engine.yaml", text);
    text_ = text;
    config_path_ = dir_ / "engine.yaml";
    auto loaded = load_config(config::ConfigText{text});
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto started = EngineRuntime::start(std::move(*loaded), dir_.path());
    ASSERT_TRUE(started) << started.error().display();
    engine_ = std::move(*started);
    for (int i = 0; i < 300 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // curl over the socket; `auth` is the whole Authorization value ("" for none).
  Answer call(std::string method, std::string path, std::string auth, std::string body = {}) {
    std::vector<std::string> args{
        *test_support::find_program("curl"), "-sS", "--unix-socket", socket_, "-X", method, "-w", "\n%{http_code}"};
    if (!auth.empty()) {
      args.push_back("-H");
      args.push_back("Authorization: " + auth);
    }
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    }
    args.push_back("http://localhost" + path);
    auto ran = test_support::run_program(args, dir_.path());
    Answer out;
    const auto cut = ran.out.rfind('\n');
    if (cut == std::string::npos) return out;
    out.body = ran.out.substr(0, cut);
    out.status = std::atoi(ran.out.c_str() + cut + 1);
    return out;
  }
  std::string bearer() const { return fmt::format("Bearer {}", kSecret); }

  test_support::ScratchDir dir_{"api_e2e"};
  provider::test::Nginx nginx_{dir_.path()};
  DanteServer dante_;
  std::string pipe_;
  std::string socket_;
  std::uint16_t controller_tcp_ = 0;
  // The select group's member that never answers.
  test_support::RefusingLoopbackPort dead_;
  std::filesystem::path config_path_;
  std::string text_;
  std::uint16_t mixed_ = 0;
  std::unique_ptr<EngineRuntime> engine_;
};

// The PUT /configs body with this payload.
std::string payload_body(const std::string& text) {
  nlohmann::json body;
  body["payload"] = text;
  return body.dump();
}

TEST_F(ApiEngine, BearerVersionAndSettingsWithoutSecrets) {
  EXPECT_EQ(call("GET", "/version", bearer()).body, R"({"version":"0.10.2","meta":false})");
  for (const std::string& wrong : {fmt::format("bearer {}", kSecret), fmt::format("Bearer  {}", kSecret),
                                   std::string("Bearer nope"), std::string()}) {
    auto refused = call("GET", "/version", wrong);
    EXPECT_EQ(refused.status, 401) << wrong;
    EXPECT_EQ(refused.body, "unauthorized") << wrong;
  }
  auto unknown = call("GET", "/no/such/route", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  auto configs = call("GET", "/configs", bearer());
  EXPECT_EQ(configs.status, 200);
  EXPECT_EQ(configs.body.find(kSecret), std::string::npos);
  EXPECT_EQ(configs.body.find("lan-password"), std::string::npos);
  // The TCP controller address is never served.
  EXPECT_FALSE(test_support::port_accepts(controller_tcp_));
}

TEST_F(ApiEngine, SelectGroupSwitchedByPutAndItsDelay) {
  const std::string delay = fmt::format("/proxies/sel/delay?url={}&timeout=3000", nginx_.http("gen"));
  EXPECT_EQ(call("GET", delay, bearer()).status, 400);  // through the dead member
  auto put = call("PUT", "/proxies/sel", bearer(), R"({"name":"dante"})");
  EXPECT_EQ(put.status, 202) << put.body;
  EXPECT_EQ(put.body, "selected proxy dante for sel");
  auto now = nlohmann::json::parse(call("GET", "/proxies/sel", bearer()).body, nullptr, false);
  ASSERT_TRUE(now.is_object());
  EXPECT_EQ(now.value("now", ""), "dante");
  auto measured = call("GET", delay, bearer());
  EXPECT_EQ(measured.status, 200) << measured.body;
  EXPECT_NE(measured.body.find("\"delay\""), std::string::npos);
}

// A reload of the engine closes the connection streams of the replaced run;
// an "interval" that cannot be read is refused before the handshake.
TEST_F(ApiEngine, ConnectionStreamsRefuseABadIntervalAndEndWithAReload) {
  namespace websocket = boost::beast::websocket;
  using local = boost::asio::local::stream_protocol;
  boost::asio::io_context io;
  auto open = [&](const std::string& target, boost::system::error_code& ec,
                  websocket::response_type& answer) -> std::unique_ptr<websocket::stream<local::socket>> {
    auto ws = std::make_unique<websocket::stream<local::socket>>(io);
    ws->next_layer().connect(local::endpoint(socket_));
    ws->handshake(answer, "localhost", target, ec);
    return ws;
  };
  boost::system::error_code ec;
  websocket::response_type refused;
  open(fmt::format("/connections?token={}&interval=soon", kSecret), ec, refused);
  EXPECT_TRUE(ec);
  EXPECT_EQ(refused.result_int(), 400u);

  websocket::response_type accepted;
  auto stream = open(fmt::format("/connections?token={}&interval=1", kSecret), ec, accepted);
  ASSERT_FALSE(ec) << ec.message();
  boost::beast::flat_buffer frame;
  stream->read(frame, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NE(boost::beast::buffers_to_string(frame.data()).find("\"connections\""), std::string::npos);

  auto reloaded = engine_->reload(config::ConfigFile{config_path_});
  ASSERT_TRUE(reloaded) << reloaded.error();
  for (int i = 0; i < 20 && !ec; ++i) {
    frame.clear();
    stream->read(frame, ec);
  }
  EXPECT_TRUE(ec) << "the stream outlived the reload";
}

// A WebSocket client of another implementation: Debian's python3-websockets.
TEST_F(ApiEngine, PythonWebSocketClientReadsTheConnectionsStream) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python) ||
      test_support::run_program({python, "-c", "import websockets"}, dir_.path()).exit_code != 0) {
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  const std::string script = fmt::format(
      "import asyncio, websockets\n"
      "async def main():\n"
      "    async with websockets.unix_connect('{}', 'ws://localhost/connections?token={}&interval=0') as ws:\n"
      "        print('connections' in await ws.recv())\n"
      "asyncio.run(main())\n",
      socket_, kSecret);
  auto ran = test_support::run_program({python, "-c", script}, dir_.path());
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "True\n") << ran.err;
}

// Configurations that must not be applied are refused with 400, and the
// engine goes on as it was, its control socket with it: a document that
// sets nothing, one without the control socket, a file outside the working
// folder, a device.
TEST_F(ApiEngine, RefusedReloadsKeepTheEngineAndItsControlSocket) {
  const auto inode = test_support::listening_inode(mixed_);
  ASSERT_TRUE(inode);
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {payload_body(""), "config was not applied: invalid config: the configuration sets nothing"},
      {payload_body("~\n"), "config was not applied: invalid config: the configuration sets nothing"},
      {payload_body("mixed-prot: 7890\n"), "config was not applied: invalid config: the configuration sets nothing"},
      {payload_body(fmt::format("mixed-port: {}\n", mixed_)),
       "config was not applied: the new configuration has no external-controller-ipc"},
      {R"({"path": "/dev/zero"})", "config file /dev/zero is outside the working directory"},
  };
  for (const auto& c : cases) {
    auto answer = call("PUT", "/configs", bearer(), c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << c.body << ": " << answer.body;
    EXPECT_EQ(call("GET", "/version", bearer()).status, 200) << c.body;
    EXPECT_EQ(test_support::listening_inode(mixed_), inode) << c.body;
  }
  // A FIFO in the working folder is refused at once, the engine unblocked.
  const auto fifo = dir_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = call("PUT", "/configs", bearer(), R"({"path": "fifo.yaml"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("not a regular file"), std::string::npos) << refused.body;
  EXPECT_EQ(call("GET", "/version", bearer()).status, 200);
}

// "force" binds every listener anew; without it an unchanged listener keeps
// its socket.
TEST_F(ApiEngine, ForceBindsEveryListenerAnew) {
  const auto inode = test_support::listening_inode(mixed_);
  ASSERT_TRUE(inode);
  auto kept = call("PUT", "/configs", bearer(), payload_body(text_));
  ASSERT_EQ(kept.status, 204) << kept.body;
  EXPECT_EQ(test_support::listening_inode(mixed_), inode);
  auto forced = call("PUT", "/configs?force=true", bearer(), payload_body(text_));
  ASSERT_EQ(forced.status, 204) << forced.body;
  std::optional<std::string> now;
  for (int i = 0; i < 500 && !(now = test_support::listening_inode(mixed_)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(now);
  EXPECT_NE(now, inode);
}

// The inode of the local socket listening at `path` (from /proc/net/unix),
// or none.
std::optional<std::string> unix_listener_inode(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name;
    // Flags 00010000: listening.
    if (name == path && flags == "00010000") return inode;
  }
  return std::nullopt;
}

// A reload that leaves the control socket's address alone keeps the socket
// itself open (no moment without it) and serves the new set from the next
// request on.
TEST_F(ApiEngine, TheControlSocketStaysOpenAcrossReloads) {
  const auto inode = unix_listener_inode(socket_);
  ASSERT_TRUE(inode);
  const std::string switched = text_.substr(0, text_.find("rules:")) +
                               "rules:\n  - DOMAIN,only.test,DIRECT\n  - MATCH,sel\n";
  for (const std::string& text : {text_, switched}) {
    auto reloaded = call("PUT", "/configs", bearer(), payload_body(text));
    ASSERT_EQ(reloaded.status, 204) << reloaded.body;
    EXPECT_EQ(unix_listener_inode(socket_), inode);
  }
  auto rules = call("GET", "/rules", bearer());
  EXPECT_EQ(rules.status, 200);
  EXPECT_NE(rules.body.find("only.test"), std::string::npos) << rules.body;
}

// A choice made while a reload assembles its set (here held up by the
// download of its geosite file) is not lost when the new set takes over.
TEST_F(ApiEngine, ASelectionMadeDuringAReloadIsKept) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string text = fmt::format("geosite: held.dat\ngeosite-download-url: http://127.0.0.1:{}/held.dat\n{}",
                                       held.local_endpoint().port(), text_);
  Answer reloaded;
  std::thread reloading([&] { reloaded = call("PUT", "/configs", bearer(), payload_body(text)); });
  // The download has asked: the new set is being assembled.
  boost::asio::ip::tcp::socket download(io);
  held.accept(download);
  auto put = call("PUT", "/proxies/sel", bearer(), R"({"name":"dante"})");
  EXPECT_EQ(put.status, 202) << put.body;
  const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  boost::asio::write(download, boost::asio::buffer(empty));
  reloading.join();
  ASSERT_EQ(reloaded.status, 204) << reloaded.body;
  auto now = nlohmann::json::parse(call("GET", "/proxies/sel", bearer()).body, nullptr, false);
  ASSERT_TRUE(now.is_object());
  EXPECT_EQ(now.value("now", ""), "dante");
}

}  // namespace
}  // namespace vexo::engine::lib
