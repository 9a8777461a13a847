#pragma once
// Fake inbound handlers for the manager's tests: each kind is built by a
// factory that records what it was given; a handler either fails its loop
// at once or serves until cancelled.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/proxy/socks/socks_protocol.hpp"
#include "engine/proxy/http/http_protocol.hpp"
#include "engine/proxy/mixed/mixed_protocol.hpp"
#include "engine/proxy/anytls/anytls_protocol.hpp"
#include "engine/proxy/shadowsocks/shadowsocks_protocol.hpp"
#include "engine/app/inbound/listener_build.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::inbound::testing {

namespace asio = boost::asio;

struct FakeRecord {
  int built = 0;  // handlers made
  int alive = 0;  // handlers not yet destroyed
  // The users of the latest Shadowsocks or AnyTLS handler, read through a
  // copy of its receiver.
  std::optional<UsersReceiver> users;
  // Listener names whose loops fail at once with this text.
  std::map<std::string, std::string> fail;
  // Listener names that serve no transport.
  std::set<std::string> no_transport;
  // The dispatcher and authenticator the latest handler of each name was
  // built with, alive while the handler is.
  std::map<std::string, std::pair<std::weak_ptr<const proxy::inbound::InboundDispatcher>,
                                  std::weak_ptr<const proxy::inbound::Authenticator>>>
      given;
};

class FakeHandler final : public proxy::inbound::InboundHandler {
 public:
  FakeHandler(std::shared_ptr<FakeRecord> record, std::string name, bool udp, const InboundBuildContext& ctx)
      : record_(std::move(record)),
        name_(std::move(name)),
        udp_(udp),
        users_(ctx.users),
        dispatcher_(ctx.dispatcher),
        authenticator_(ctx.authenticator) {
    record_->given[name_] = {dispatcher_, authenticator_};
    ++record_->built;
    ++record_->alive;
  }
  ~FakeHandler() override { --record_->alive; }
  bool handles_tcp() const override { return !record_->no_transport.contains(name_); }
  bool handles_udp() const override { return udp_ && !record_->no_transport.contains(name_); }
  asio::awaitable<IoResult<void>> listen_tcp() const override { return serve(record_, name_); }
  asio::awaitable<IoResult<void>> listen_udp() const override { return serve(record_, name_); }

 private:
  static asio::awaitable<IoResult<void>> serve(std::shared_ptr<FakeRecord> record, std::string name) {
    if (auto it = record->fail.find(name); it != record->fail.end()) {
      co_return std::unexpected(session::IoError::other(it->second));
    }
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);  // throws when cancelled
    co_return IoResult<void>{};
  }

  std::shared_ptr<FakeRecord> record_;
  std::string name_;
  bool udp_;
  // Held as a real handler holds them.
  std::optional<UsersReceiver> users_;
  InboundDispatcherPtr dispatcher_;
  AuthenticatorPtr authenticator_;
};

// Every kind built as a FakeHandler; Shadowsocks with "udp" gets a UDP loop.
inline InboundFactoriesPtr fake_factories(const std::shared_ptr<FakeRecord>& record) {
  auto table = std::make_shared<InboundFactories>();
  for (auto kind : {InboundKind::Http, InboundKind::Socks, InboundKind::Mixed, InboundKind::Tunnel,
                    InboundKind::Shadowsocks, InboundKind::Anytls}) {
    table->set(kind, [record](const InboundOpts& opts, const InboundBuildContext& ctx) -> InboundHandlerPtr {
      if (ctx.users) record->users = *ctx.users;
      bool udp = false;
      if (const auto* ss = opts.as<proxy::shadowsocks::InboundShadowsocks>()) udp = ss->udp;
      return std::make_shared<FakeHandler>(record, opts.common().name, udp, ctx);
    });
  }
  return table;
}

// The provider name the tests use, as a named value: a std::string made
// inside a co_await expression is a temporary that GCC 12 may destroy twice.
inline const std::string kProv = "prov";

// A file name in the test folder that no other test process uses.
inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_" + name;
}

// Lets spawned tasks run up to their next wait.
inline asio::awaitable<void> settle() {
  for (int i = 0; i < 3; ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

inline config::CommonInboundOpts common(std::string name, std::uint16_t port, bool allow_lan = false) {
  config::CommonInboundOpts c;
  c.name = std::move(name);
  c.listen = session::BindAddress::localhost();
  c.port = port;
  c.allow_lan = allow_lan;
  return c;
}

inline InboundOpts http_def(std::string name, std::uint16_t port, bool allow_lan = false) {
  return InboundOpts(proxy::http::InboundHttp{common(std::move(name), port, allow_lan)});
}
inline InboundOpts socks_def(std::string name, std::uint16_t port) {
  return InboundOpts(proxy::socks::InboundSocks{common(std::move(name), port), true});
}
inline InboundOpts mixed_def(std::string name, std::uint16_t port, bool allow_lan = false) {
  return InboundOpts(proxy::mixed::InboundMixed{common(std::move(name), port, allow_lan), true});
}
inline InboundOpts ss_def(std::string name, std::uint16_t port, std::vector<config::InboundUser> users,
                          bool udp = false) {
  proxy::shadowsocks::InboundShadowsocks ss;
  ss.common = common(std::move(name), port);
  ss.udp = udp;
  ss.cipher = "aes-128-gcm";
  ss.password = "pw";
  ss.users = std::move(users);
  return InboundOpts{std::move(ss)};
}
inline InboundOpts anytls_def(std::string name, std::uint16_t port, std::vector<config::InboundUser> users) {
  proxy::anytls::InboundAnytls at;
  at.common = common(std::move(name), port);
  at.password = "pw";
  at.users = std::move(users);
  return InboundOpts{std::move(at)};
}

}  // namespace vexo::engine::inbound::testing
