/*
 * Moves messages between the two sides of a link as closures posted to one executor. Both sides
 * share a single Impl, and a side's index, 0 or 1, picks its handler table there. A delivery task
 * looks the handler up when it runs and passes it a Responder, whose shared state posts one more
 * task to bring the answer back. Tasks that wait in the queue hold the Impl weakly.
 */
#include "uikit/messenger.hpp"

#include <map>

namespace vexo::uikit {

void ManualExecutor::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(fn));
}

bool ManualExecutor::run_one() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Runs with the mutex released, because a task may post to this same loop and the mutex is not
  // recursive.
  task();
  return true;
}

std::size_t ManualExecutor::run_all() {
  std::size_t n = 0;
  while (run_one()) ++n;
  return n;
}

std::size_t ManualExecutor::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

struct BinaryMessenger::Impl {
  explicit Impl(Executor& e) : executor(e) {}
  Executor& executor;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<MessageHandler>> handlers[2];  // per side

  // Returns shared ownership so that the caller can run the handler after the lock is gone; a
  // handler may therefore call set_handler() itself.
  std::shared_ptr<MessageHandler> handler(int side, const std::string& channel) const {
    std::lock_guard lock(mutex);
    auto it = handlers[side].find(channel);
    return it == handlers[side].end() ? nullptr : it->second;
  }
};

struct Responder::State {
  std::weak_ptr<BinaryMessenger::Impl> messenger;
  std::mutex mutex;
  ReplyCallback reply;
  bool answered = false;

  void answer(Bytes bytes) {
    ReplyCallback cb;
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      // The flag is set under the lock, so of two threads answering at once only one takes the
      // callback.
      answered = true;
      cb = std::move(reply);
    }
    if (!cb) return;
    auto impl = messenger.lock();
    if (!impl) return;
    std::weak_ptr<BinaryMessenger::Impl> weak = impl;
    impl->executor.post([weak, cb = std::move(cb), bytes = std::move(bytes)]() mutable {
      if (weak.lock()) cb(ReplyStatus::replied, std::move(bytes));
    });
  }

  // Covers a handler that dropped its Responder; after an explicit answer the flag makes this do
  // nothing.
  ~State() { answer({}); }
};

void Responder::operator()(Bytes reply) const {
  if (state_) state_->answer(std::move(reply));
}

bool Responder::answered() const {
  // A moved-from Responder has no state and counts as answered.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

MessengerLink::MessengerLink(Executor& executor)
    : host_(std::make_shared<BinaryMessenger::Impl>(executor), 0), app_(host_.impl_, 1) {}

// Queued work holds only weak references: once both ends are gone it does nothing.
MessengerLink::~MessengerLink() = default;

Executor& BinaryMessenger::executor() const { return impl_->executor; }

void BinaryMessenger::set_handler(const std::string& channel, MessageHandler handler) {
  std::lock_guard lock(impl_->mutex);
  if (handler) {
    impl_->handlers[side_][channel] = std::make_shared<MessageHandler>(std::move(handler));
  } else {
    impl_->handlers[side_].erase(channel);
  }
}

bool BinaryMessenger::has_handler(const std::string& channel) const {
  return impl_->handler(side_, channel) != nullptr;
}

void BinaryMessenger::send(const std::string& channel, Bytes message, ReplyCallback reply) {
  std::weak_ptr<Impl> weak = impl_;
  // Side 0 sends to side 1 and the reverse.
  int peer = 1 - side_;
  impl_->executor.post([weak, peer, channel, message = std::move(message), reply = std::move(reply)]() mutable {
    auto impl = weak.lock();
    if (!impl) return;
    auto handler = impl->handler(peer, channel);
    if (!handler) {
      if (reply) {
        // Posted again rather than called here, so this reply queues behind earlier ones just as a
        // handler's answer would.
        impl->executor.post([weak, reply = std::move(reply)] {
          if (weak.lock()) reply(ReplyStatus::no_handler, {});
        });
      }
      return;
    }
    auto state = std::make_shared<Responder::State>();
    state->messenger = impl;
    state->reply = std::move(reply);
    // The handler's copy keeps itself alive even if it removes itself.
    (*handler)(std::move(message), Responder(std::move(state)));
  });
}

}  // namespace vexo::uikit
