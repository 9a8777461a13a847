#pragma once
// Configuration reload: the channel through which the control API (and
// EngineRuntime::reload) hands a new configuration to the running engine,
// the one-shot reply each request carries, the engine's shared state record
// and the reload_config task that applies the requests one at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/stream/async_rw_lock.hpp"
#include "engine/app/inbound/stop_signal.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/config/load_config.hpp"
#include "engine/app/api/api_server.hpp"
#include "engine/lib/components.hpp"

namespace vexo::engine::lib {

// Success, or the error text of a configuration that was not applied.
using ReloadOutcome = std::expected<void, std::string>;

struct ReplyState;

// The answering end of a reply slot. Dropping it unanswered closes the
// slot, which the waiter sees as "no outcome".
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  // False when the waiter has already gone (the outcome is then dropped).
  bool send(ReloadOutcome outcome);

 private:
  void close();
  std::shared_ptr<ReplyState> state_;
};

// The waiting end; usable from any thread.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();

  // The outcome, or none when the slot was closed unanswered. Blocks the
  // calling thread: never call it on one of the engine's threads.
  std::optional<ReloadOutcome> wait_blocking();
  // The same for a task, on whichever strand it runs.
  boost::asio::awaitable<std::optional<ReloadOutcome>> wait();

 private:
  std::shared_ptr<ReplyState> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_slot();

struct ReloadRequest {
  config::ConfigSource source;
  ReplySender reply;
  // Every listener closes and binds anew, unchanged ones too.
  bool force = false;
};

using ReloadQueue = stream::AsyncQueue<ReloadRequest>;

// The sending end of the reload channel; copies share it, and the channel
// closes when the last copy is gone. Usable from any strand (the queue
// guards itself); the engine sends from its control strand.
class ReloadSender {
 public:
  ReloadSender() = default;
  explicit ReloadSender(std::shared_ptr<ReloadQueue> queue);
  // Waits while the channel is full; false when it is closed (the request
  // is dropped, which closes its reply slot).
  boost::asio::awaitable<bool> send(ReloadRequest request) const;
  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class ReloadReceiver {
 public:
  explicit ReloadReceiver(std::shared_ptr<ReloadQueue> queue) : queue_(std::move(queue)) {}
  // The next request; none once the channel is closed.
  boost::asio::awaitable<std::optional<ReloadRequest>> receive();
  void close();

 private:
  std::shared_ptr<ReloadQueue> queue_;
};

// Capacity 1.
std::pair<ReloadSender, ReloadReceiver> make_reload_channel(const boost::asio::any_io_executor& executor);

// The engine's shared state record. The control API reads it under `lock`;
// the reload task replaces the runner handles under it. Both run on the
// control strand; the lock also serves tasks of other strands.
struct EngineSharedState {
  std::string working_dir;
  // Always empty for a run whose configuration comes from memory.
  std::optional<std::string> config_file_path;
  ComponentRunnerPtr tun_runner;
  ComponentRunnerPtr dns_listener;
  ReloadSender reload_sender;
  config::LogLevel log_level = config::LogLevel::Info;
  // The running set's components that the teardown stops or closes; they change
  // together with the runner handles.
  inbound::InboundManagerPtr inbound_manager;
  ComponentRunnerPtr api_server;
  std::shared_ptr<profile::CacheStore> cache_store;
  // Set by the teardown: a reload that finishes its switch-over afterwards
  // stops what it started instead of handing it on.
  bool shut_down = false;
};

struct SharedState {
  stream::AsyncRwLock lock;
  EngineSharedState record;
};
using SharedStatePtr = std::shared_ptr<SharedState>;

// The control API's view of a component set; its reload hook sends to the
// engine's reload channel.
api::ApiStatePtr make_api_state(const ComponentSet& set, const std::filesystem::path& working_dir,
                                const SharedStatePtr& shared);

// The control API server of a component set.
ComponentRunnerPtr make_api_server(const boost::asio::any_io_executor& executor, const api::ApiSettings& settings,
                                   const ComponentSet& set, const std::filesystem::path& working_dir,
                                   const SharedStatePtr& shared, const inbound::StopSignal& cancel);

struct ReloadTaskState {
  std::filesystem::path working_dir;
  ComponentSet running;
  std::shared_ptr<ReloadReceiver> receiver;
  corporate::CorporateLayerSlotPtr slot;
  SharedStatePtr shared;
  // Ends with the engine's shutdown signal.
  inbound::StopSignal cancel;
  ComponentRunnerPtr api_server;
  // The embedding program's data folders of the first configuration: a
  // reloaded text cannot name them itself.
  std::vector<std::filesystem::path> data_folders;
  // The running control API server's settings.
  api::ApiSettings controller;
};

// Applies the requests one at a time until the channel closes or the
// cancellation signal fires.
boost::asio::awaitable<void> reload_config(ReloadTaskState state);

}  // namespace vexo::engine::lib
