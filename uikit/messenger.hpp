#pragma once
// In-process binary messenger between the desktop program and the UI module.
// Every delivery (the message to its handler, the reply to its sender) is
// posted to the owning event loop, so nothing ever runs inside send() or
// inside a responder call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <vector>

namespace vexo::uikit {

using Bytes = std::vector<std::uint8_t>;

// The event loop that owns a messenger.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs fn later, on the loop's thread; never before post() returns.
  virtual void post(std::function<void()> fn) = 0;
};

// Test loop: queued work runs only when asked.
class ManualExecutor final : public Executor {
 public:
  void post(std::function<void()> fn) override;
  // Runs the oldest queued task; false when none was queued.
  bool run_one();
  // Runs tasks, including those they queue, until none is left; the count run.
  std::size_t run_all();
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

enum class ReplyStatus {
  replied,     // the handler answered (possibly with no bytes)
  no_handler,  // nobody serves the channel
};

using ReplyCallback = std::function<void(ReplyStatus status, Bytes reply)>;

// One-shot answer to a received message. Copies share the answer: the first
// call wins, later calls are ignored. When the last copy goes away unanswered,
// the sender receives an empty reply.
class Responder {
 public:
  void operator()(Bytes reply) const;
  bool answered() const;

 private:
  friend class BinaryMessenger;
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using MessageHandler = std::function<void(Bytes message, Responder respond)>;

// One side of a MessengerLink: its handlers serve what the other side sends.
class BinaryMessenger {
 public:
  BinaryMessenger(const BinaryMessenger&) = delete;
  BinaryMessenger& operator=(const BinaryMessenger&) = delete;

  // Installs the channel's handler on this side; an empty handler removes it.
  // The handler in place when a message is delivered is the one that gets it.
  void set_handler(const std::string& channel, MessageHandler handler);
  bool has_handler(const std::string& channel) const;

  // Queues the message for the other side's handler of the channel; reply
  // (optional) is called later, exactly once, unless the link is destroyed first.
  void send(const std::string& channel, Bytes message, ReplyCallback reply = {});

  Executor& executor() const;

 private:
  friend class Responder;
  friend class MessengerLink;
  struct Impl;
  BinaryMessenger(std::shared_ptr<Impl> impl, int side) : impl_(std::move(impl)), side_(side) {}
  std::shared_ptr<Impl> impl_;
  int side_;
};

// The two ends of the in-process messenger: the desktop program's (host) and
// the UI module's (app). Both may serve the same channel name, one per side.
class MessengerLink {
 public:
  // The executor must outlive every task the link posts to it.
  explicit MessengerLink(Executor& executor);
  ~MessengerLink();
  MessengerLink(const MessengerLink&) = delete;
  MessengerLink& operator=(const MessengerLink&) = delete;

  BinaryMessenger& host() { return host_; }
  BinaryMessenger& app() { return app_; }

 private:
  BinaryMessenger host_;
  BinaryMessenger app_;
};

}  // namespace vexo::uikit
