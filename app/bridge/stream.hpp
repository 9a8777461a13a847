#pragma once
// The items of a stream call (a tunnel's events, the log lines, the delay
// results of a subscription test), delivered on the UI's event loop.
//
//   auto events = handle.events();
//   Subscription s = events.listen([](const ZaviraEvent& e) { ... },
//                                  [](std::exception_ptr error) { ... });
//
// Messages wait until someone listens; a stream has one listener. The
// stream ends exactly once, through on_end: with no error after the core
// closed it, or with the error that ended it — an item error (TextError),
// a panic, a message that does not decode, or the error of the subscribing
// call itself (for example a second subscriber to one tunnel's events),
// which the stream carries so that it reaches the listener. After a normal
// close the stream still waits for the subscribing call's answer before it
// ends, so that answer is never lost. cancel() stops delivery without
// calling on_end. A stream dropped without a listener is cancelled.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/bridge/errors.hpp"
#include "app/bridge/ports.hpp"
#include "app/bridge/reply.hpp"
#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void cancel() {
    if (auto c = std::exchange(cancel_, {})) c();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class StreamChannel : public std::enable_shared_from_this<StreamChannel<T>> {
 public:
  using ItemFn = std::function<void(const T&)>;
  using EndFn = std::function<void(std::exception_ptr)>;

  StreamChannel(std::weak_ptr<PortHub> hub, std::shared_ptr<uikit::Executor> loop)
      : hub_(std::move(hub)), loop_(std::move(loop)) {}

  void set_port(std::int64_t port) { port_ = port; }
  std::int64_t port() const { return port_; }
  bool listened() const { return listened_; }
  bool ended() const { return ended_; }

  // A message on the stream's own port.
  void on_message(Bytes message) {
    if (ended_) return;
    pending_.push_back(std::move(message));
    pump();
  }
  // The answer of the call that opened the stream: null for success.
  void on_subscribed(std::exception_ptr error) {
    if (ended_ || subscribed_) return;
    subscribed_ = std::move(error);
    pump();
  }

  void listen(ItemFn on_item, EndFn on_end) {
    if (listened_) throw StateError("a stream has one listener: it is listened to already");
    listened_ = true;
    on_item_ = std::move(on_item);
    on_end_ = std::move(on_end);
    // Waiting messages are delivered from the loop, never inside listen().
    loop_->post([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
  }

  void cancel() {
    if (ended_) return;
    ended_ = true;
    release();
  }

 private:
  void pump() {
    if (!listened_) return;
    while (!ended_ && !pending_.empty()) {
      Bytes message = std::move(pending_.front());
      pending_.pop_front();
      std::optional<T> item;
      try {
        Decoder d(message);
        const std::uint8_t action = d.r.read_u8();
        if (action == 0) {
          item.emplace(read_value<T>(d));
        } else if (action == 2) {
          closed_ = true;
        } else {
          throw_reply(action, d, ErrorKind::text, message);
        }
      } catch (const vexo::bridge::WireError& e) {
        try {
          throw_decode_failure(e);
        } catch (...) {
          finish(std::current_exception());
        }
      } catch (...) {
        finish(std::current_exception());
      }
      if (item && !ended_ && on_item_) {
        // A copy: the listener may cancel (and so drop on_item_) inside.
        auto deliver = on_item_;
        deliver(*item);
      }
    }
    if (ended_) return;
    if (subscribed_ && *subscribed_) {
      finish(*subscribed_);
    } else if (closed_ && subscribed_) {
      finish(nullptr);
    }
  }

  void finish(std::exception_ptr error) {
    if (ended_) return;
    ended_ = true;
    EndFn end = std::move(on_end_);
    release();
    if (end) end(std::move(error));
  }

  void release() {
    pending_.clear();
    on_item_ = {};
    on_end_ = {};
    if (auto hub = hub_.lock()) hub->close(port_);
  }

  std::weak_ptr<PortHub> hub_;
  std::shared_ptr<uikit::Executor> loop_;
  std::int64_t port_ = 0;
  std::deque<Bytes> pending_;
  ItemFn on_item_;
  EndFn on_end_;
  bool listened_ = false;
  bool ended_ = false;
  bool closed_ = false;                           // the core's end-of-stream arrived
  std::optional<std::exception_ptr> subscribed_;  // the subscribing call's answer
};

template <class T>
class Stream {
 public:
  explicit Stream(std::shared_ptr<StreamChannel<T>> channel) : owner_(std::make_shared<Owner>(std::move(channel))) {}

  // on_item for each item; on_end once, with null at a normal end. Throws
  // StateError when the stream has a listener already.
  Subscription listen(std::function<void(const T&)> on_item, std::function<void(std::exception_ptr)> on_end = {}) {
    auto channel = owner_->channel;
    channel->listen(std::move(on_item), std::move(on_end));
    return Subscription([channel] { channel->cancel(); });
  }

  const StreamChannel<T>& channel() const { return *owner_->channel; }

 private:
  struct Owner {
    explicit Owner(std::shared_ptr<StreamChannel<T>> c) : channel(std::move(c)) {}
    ~Owner() {
      if (!channel->listened()) channel->cancel();
    }
    std::shared_ptr<StreamChannel<T>> channel;
  };
  std::shared_ptr<Owner> owner_;
};

}  // namespace vexo::app::bridge
