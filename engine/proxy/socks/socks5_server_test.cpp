/*
 * Exercises the SOCKS5 server handshake over in-memory stream pairs, comparing answer bytes and
 * error texts exactly. The method choice is checked alone as a pure function. Scripted exchanges
 * then push raw client bytes through a helper that runs the handshake and collects what the server
 * wrote, with a fake authenticator deciding who gets in. A final exchange runs the client and
 * server handshakes against each other on one io_context, so both sides must agree on every
 * message.
 */
#include "engine/proxy/socks/socks5_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::socks {
namespace {

using vexo::engine::test_support::run;
using vexo::engine::test_support::hex;

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

class FakeAuthenticator final : public inbound::Authenticator {
 public:
  FakeAuthenticator(bool enabled, bool exempt) : enabled_(enabled), exempt_(exempt) {}
  bool auth_enabled() const override { return enabled_; }
  std::vector<std::string> list_users() const override { return {}; }
  bool should_skip_auth(const asio::ip::address&) const override { return exempt_; }
  bool authenticate(std::string_view user, std::string_view password) const override {
    return user == "alice" && password == "s3cret";
  }

 private:
  bool enabled_;
  bool exempt_;
};

TEST(ChooseSocks5Method, FollowsTheAuthTable) {
  struct Case {
    bool enabled, exempt;
    Bytes offered;
    std::uint8_t choice;
  };
  // The order of the offer does not matter: an exempt source offering {0x02, 0x00} still gets
  // no-auth. Exemption only permits skipping, so the same source offering just {0x02} must sign
  // in. With auth off, {0x02} alone is refused, because username/password is never picked then.
  const std::vector<Case> cases{
      {false, false, {0x00}, kMethodNoAuth},       {false, true, {0x02, 0x00}, kMethodNoAuth},
      {false, false, {0x02}, kMethodNoAcceptable}, {true, false, {0x00, 0x02}, kMethodUserPass},
      {true, false, {0x00}, kMethodNoAcceptable},  {true, true, {0x02, 0x00}, kMethodNoAuth},
      {true, true, {0x02}, kMethodUserPass},       {true, true, {0x01, 0x80}, kMethodNoAcceptable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_socks5_method(c.enabled, c.exempt, c.offered), c.choice)
        << c.enabled << c.exempt << " offered " << c.offered.size();
  }
}

struct ServerOutcome {
  IoResult<Socks5Request> result;
  Bytes answered;  // everything the server wrote
};

// The client sends `wire` and keeps its side open; the server runs until it
// returns, and its stream is then dropped as the inbound's task does.
ServerOutcome serve(const Bytes& wire, bool auth_enabled, bool exempt) {
  // The coroutine reaches `wire` and the flags through the lambda's captures, so the lambda must
  // outlive it. It does: the temporary lasts until the end of this return statement, and run()
  // hands back the finished outcome.
  return run([&]() -> asio::awaitable<ServerOutcome> {
    auto ex = co_await asio::this_coro::executor;
    // The client's write is awaited before the handshake starts, so greeting, credentials and
    // request are sent without waiting for any answer. The server has to keep unread bytes between
    // its steps.
    auto [client, server] = stream::make_memory_stream_pair(ex, 64);
    (void)co_await client->write(wire);
    FakeAuthenticator auth(auth_enabled, exempt);
    auto result = co_await socks5_server_handshake(*server, asio::ip::make_address("127.0.0.1"), auth);
    ServerOutcome out{std::move(result), {}};
    // An accepted request, or an error such as a wrong version, leaves the server's sending side
    // open. Dropping the stream is what lets the read loop below reach an end instead of waiting
    // for more bytes.
    server.reset();
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      auto n = co_await client->read_some(buf);
      if (!n || *n == 0) break;
      out.answered.insert(out.answered.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
  }());
}

TEST(Socks5ServerHandshake, AnswersAndRefusesExactly) {
  struct Case {
    std::string_view name;
    std::string_view wire;
    bool auth_enabled, exempt;
    std::string_view answered;
    std::string_view error;  // empty: a request comes back
  };
  // Several rows pin the order of checks. The address is parsed before the command is judged, so
  // "bind" carries a full address and gets REP 07. "bad address type" may stop at the type byte,
  // since an unknown form has no size to read. A wrong version gets no reply of its own, leaving
  // just the method choice 05 00 when it occurs in the request. The empty name passes for UDP
  // ASSOCIATE because the destination check refuses only CONNECT.
  const std::vector<Case> cases{
      {"no methods", "05 00", false, false, "", "malformed SOCKS data"},
      {"socks4", "04 01 00 50", false, false, "", "unsupported SOCKS version"},
      {"auth off, only user/pass offered", "05 01 02", false, false, "05 ff", "auth failure"},
      {"auth on, only no-auth offered", "05 01 00", true, false, "05 ff", "auth required"},
      {"wrong password", "05 02 00 02 01 05 616c696365 03 626164", true, false, "05 02 01 01", "auth failure"},
      {"bind", "05 01 00 05 02 00 01 7f 00 00 01 00 50", false, false, "05 00 05 07 00 01 00 00 00 00 00 00",
       "unsupported SOCKS command"},
      {"bad request version", "05 01 00 04 01 00 01 7f 00 00 01 00 50", false, false, "05 00",
       "unsupported SOCKS version"},
      {"bad address type", "05 01 00 05 01 00 09", false, false, "05 00 05 08 00 01 00 00 00 00 00 00",
       "invalid address type"},
      {"name not UTF-8", "05 01 00 05 01 00 03 02 ff fe 00 50", false, false, "05 00 05 01 00 01 00 00 00 00 00 00",
       "invalid domain"},
      {"empty name", "05 01 00 05 01 00 03 00 00 50", false, false, "05 00 05 01 00 01 00 00 00 00 00 00",
       "empty domain"},
      {"NUL in the name", "05 01 00 05 01 00 03 0b 6c6f63616c686f7374 00 61 00 50", false, false,
       "05 00 05 01 00 01 00 00 00 00 00 00", "invalid domain"},
      {"line feed in the name", "05 01 00 05 01 00 03 03 61 0a 62 00 50", false, false,
       "05 00 05 01 00 01 00 00 00 00 00 00", "invalid domain"},
      {"UDP ASSOCIATE's unused empty name", "05 01 00 05 03 00 03 00 00 00", false, false, "05 00", ""},
      {"connect", "05 01 00 05 01 00 03 0b 6578616d706c652e636f6d 01 bb", false, false, "05 00", ""},
      {"exempt source skips auth", "05 02 00 02 05 01 00 01 7f 00 00 01 00 50", true, true, "05 00", ""},
  };
  for (const auto& c : cases) {
    auto out = serve(hex(c.wire), c.auth_enabled, c.exempt);
    EXPECT_EQ(out.answered, hex(c.answered)) << c.name;
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a request.
      EXPECT_TRUE(out.result) << c.name << ": " << out.result.error().message();
    } else {
      // Fatal, unlike the checks around it: error() on the next line needs a failed result. It
      // also ends the test, skipping the remaining rows.
      ASSERT_FALSE(out.result) << c.name;
      EXPECT_EQ(out.result.error().message(), c.error) << c.name;
    }
  }
}

TEST(Socks5ServerHandshake, AcceptsGoodCredentialsAndReturnsTheRequest) {
  // The greeting takes 4 bytes. The sign-in has a name length of 5, so the password length (6)
  // sits at offset 2 + 5 = 7 and the message takes 2 + 5 + 1 + 6 = 14 bytes. The request is the
  // last 10.
  auto out = serve(hex("05 02 00 02 01 05 616c696365 06 733363726574 05 03 00 01 00 00 00 00 00 00"), true, false);
  EXPECT_EQ(out.answered, hex("05 02 01 00"));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(out.result->command, kCmdUdpAssociate);
  EXPECT_EQ(out.result->destination, SocksAddr(asio::ip::address_v4::any(), 0));
  EXPECT_EQ(out.result->user, "alice");
}

// Our client and our server agree with each other, credentials included.
TEST(Socks5ServerHandshake, TalksToTheClient) {
  asio::io_context io;
  auto [client, server] = stream::make_memory_stream_pair(io.get_executor());
  FakeAuthenticator auth(true, false);
  // Empty until the matching coroutine finishes, which tells a handshake that never ended from one
  // that returned an error.
  std::optional<IoResult<Socks5Request>> request;
  std::optional<IoResult<SocksAddr>> bound;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await socks5_server_handshake(*server, asio::ip::make_address("127.0.0.1"), auth);
        // The handshake returns without answering an accepted CONNECT, so the test plays the
        // inbound's part here. The client needs this reply to finish and takes its bound address
        // from it.
        if (r) {
          Bytes reply;
          write_socks5_reply(kRepSucceeded, SocksAddr(asio::ip::make_address("127.0.0.1"), 7890), reply);
          (void)co_await server->write(reply);
        }
        request = std::move(r);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bound = co_await socks5_client_handshake(*client, *SocksAddr::domain("example.com", 443), kCmdConnect,
                                                 std::string("alice"), std::string("s3cret"));
      },
      asio::detached);
  // Returns once both coroutines are done. If each side waits for the other, the time limit turns
  // the hang into a failure of the next check.
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(request && bound);
  ASSERT_TRUE(*request) << request->error().message();
  EXPECT_EQ((*request)->destination, *SocksAddr::domain("example.com", 443));
  EXPECT_EQ((*request)->user, "alice");
  ASSERT_TRUE(*bound) << bound->error().message();
  EXPECT_EQ(**bound, SocksAddr(asio::ip::make_address("127.0.0.1"), 7890));
}

}  // namespace
}  // namespace vexo::engine::proxy::socks
