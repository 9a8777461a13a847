#pragma once
// For the tunnel API's tests: the UI's end of the bridge (every message
// posted to a port, read back as lines), a runtime of the test's own for the
// tunnel's tasks, the settings of a test, and the handle methods called the
// way the bridge calls them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/api/state_test_support.hpp"
#include "core/api/tunnel_parts.hpp"
#include "core/api/zavira_handle.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/exports.hpp"
#include "core/bridge/wire.hpp"
#include "core/clash_adapter/supervisor_test_support.hpp"
#include "core/records/app_state.hpp"

namespace vexo::core::api::test {

namespace asio = boost::asio;
namespace bapi = bridge::api;
using namespace std::chrono_literals;

// A message on a stream's port in short: "connecting", "connected",
// "disconnecting", "disconnected", "error: <text>", "handshake", "stats",
// "proxies", "auto group", then "stream error: <text>" (tag 1) and "end".
inline std::string message_line(const bridge::Bytes& message) {
  if (message.empty()) return "empty";
  bridge::WireReader r(std::span<const std::uint8_t>(message).subspan(1));
  switch (static_cast<bridge::ReplyTag>(message[0])) {
    case bridge::ReplyTag::CloseStream:
      return "end";
    case bridge::ReplyTag::Error:
      return "stream error: " + r.read_text();
    case bridge::ReplyTag::Panic:
      return "panic: " + r.read_text();
    case bridge::ReplyTag::Success:
      break;
  }
  const auto event = bridge::wire_read<bridge::ZaviraEvent>(r);
  struct Line {
    std::string operator()(const bridge::ZaviraStateChanged& e) const {
      static const char* const kNames[] = {"connecting", "connected", "disconnecting", "disconnected"};
      return kNames[static_cast<int>(e.field0)];
    }
    std::string operator()(const bridge::ZaviraHandshakeCompleted&) const { return "handshake"; }
    std::string operator()(const bridge::ZaviraStatsTick&) const { return "stats"; }
    std::string operator()(const bridge::ZaviraRunError& e) const { return "error: " + e.field0; }
    std::string operator()(const bridge::ZaviraProxiesUpdated&) const { return "proxies"; }
    std::string operator()(const bridge::ZaviraAutoGroup&) const { return "auto group"; }
  };
  return std::visit(Line{}, event.value);
}

// The UI's posting callback.
class Inbox {
 public:
  // Registers the callback again each time: other tests of the binary
  // register their own.
  static Inbox& get() {
    static Inbox* inbox = new Inbox;
    vexo_bridge_register_post(&Inbox::post, inbox);
    return *inbox;
  }
  std::int64_t new_port() { return next_port_.fetch_add(1); }
  bridge::ItemSinkPtr new_sink() { return std::make_shared<bridge::ItemSink>(new_port()); }

  std::vector<std::string> lines(std::int64_t port) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : by_port_[port]) out.push_back(message_line(m));
    return out;
  }
  // The lines without the stats ticks, proxies and handshake, whose number
  // depends on timing.
  std::vector<std::string> state_lines(std::int64_t port) {
    std::vector<std::string> out;
    for (auto& line : lines(port)) {
      if (line != "stats" && line != "proxies" && line != "handshake") out.push_back(std::move(line));
    }
    return out;
  }
  // Waits until a line of `port` is `line` (at most `limit`).
  bool wait_for(std::int64_t port, const std::string& line, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : lines(port)) {
        if (l == line) return true;
      }
      std::unique_lock lock(mutex_);
      if (changed_.wait_until(lock, end) == std::cv_status::timeout) return false;
    }
  }
  // The messages of `port` as they came (tag first).
  std::vector<bridge::Bytes> messages(std::int64_t port) {
    std::lock_guard lock(mutex_);
    return by_port_[port];
  }
  // The messages of `port` that decode as events.
  std::vector<bridge::ZaviraEvent> events(std::int64_t port) {
    std::lock_guard lock(mutex_);
    std::vector<bridge::ZaviraEvent> out;
    for (const auto& m : by_port_[port]) {
      if (m.empty() || m[0] != static_cast<std::uint8_t>(bridge::ReplyTag::Success)) continue;
      bridge::WireReader r(std::span<const std::uint8_t>(m).subspan(1));
      out.push_back(bridge::wire_read<bridge::ZaviraEvent>(r));
    }
    return out;
  }

 private:
  static bool post(void* ctx, std::int64_t port, std::uint8_t* ptr, std::int32_t len) {
    auto* self = static_cast<Inbox*>(ctx);
    {
      std::lock_guard lock(self->mutex_);
      self->by_port_[port].emplace_back(ptr, ptr + len);
    }
    vexo_bridge_free(ptr, len);
    self->changed_.notify_all();
    return true;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, std::vector<bridge::Bytes>> by_port_;
  std::atomic<std::int64_t> next_port_{9000};
};

// The tunnel's tasks on pools of the test (made on the calling thread, so
// inside the network namespace that thread is in), for the test's length.
class TunnelRuntime {
 public:
  TunnelRuntime() { set_tunnel_runtime(runtime()); }
  ~TunnelRuntime() {
    set_tunnel_runtime(std::nullopt);
    core_.stop();
    blocking_.stop();
    core_.join();
    blocking_.join();
  }
  clash_adapter::AdapterRuntime runtime() {
    return clash_adapter::AdapterRuntime{core_.get_executor(), blocking_.get_executor()};
  }
  // Runs `task` on a strand of the runtime and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto future = asio::co_spawn(asio::make_strand(core_.get_executor()), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return future.get();
  }

 private:
  asio::thread_pool core_{2};
  asio::thread_pool blocking_{2};
};

// Writes the settings of a test (TUN off, the system proxy left alone)
// into a fresh state folder of the test binary.
inline void save_settings(const std::function<void(records::AppState&)>& change = {}) {
  testing::fresh_api_state_base();
  records::AppState state;
  state.tun_enabled = false;
  state.system_proxy_mode = records::SystemProxyMode::DoNotChange;
  if (change) change(state);
  ASSERT_TRUE(records::save_app_state(state).has_value());
}

// The handle methods as the bridge calls them.
struct Calls {
  TunnelRuntime& rt;

  bridge::ApiResult<void, records::WgError> events(const bridge::HandleRef& h, bridge::ItemSinkPtr sink) {
    return rt.run(bapi::Impl<bapi::id::ZaviraHandle_events>::call(h, std::move(sink)));
  }
  bridge::ApiResult<void, records::WgError> disconnect(const bridge::HandleRef& h) {
    return rt.run(bapi::Impl<bapi::id::ZaviraHandle_disconnect>::call(h));
  }
  bridge::ApiResult<std::uint64_t, records::WgError> tun_luid(const bridge::HandleRef& h) {
    return rt.run(bapi::Impl<bapi::id::ZaviraHandle_tun_luid>::call(h));
  }
  bridge::ZaviraStats stats(const bridge::HandleRef& h) { return bapi::Impl<bapi::id::ZaviraHandle_stats>::call(h); }
  bridge::ZaviraBackendKind kind(const bridge::HandleRef& h) {
    return bapi::Impl<bapi::id::ZaviraHandle_backend_kind>::call(h);
  }
};

}  // namespace vexo::core::api::test
