#pragma once
// The UI's end of the core's message posting: numbered ports, each handing
// its messages, in the order they arrived, to one handler on the UI's event
// loop.
//
// The core calls the posting callback from any of its threads. A message
// for an open port is copied into the port's queue (the core's buffer is
// released at once) and a delivery is posted to the loop; a message for a
// closed or unknown port, or a second one for a one-shot port, is refused
// and stays the core's. Deliveries run on the loop only, one message at a
// time, so a handler may open and close ports.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/bridge/value_codec.hpp"
#include "core/bridge/exports.hpp"
#include "uikit/messenger.hpp"

namespace vexo::app::bridge {

class PortHub : public std::enable_shared_from_this<PortHub> {
 public:
  using Handler = std::function<void(Bytes message)>;
  // Releases a buffer the core posted (the library's vexo_bridge_free).
  using FreeFn = void (*)(std::uint8_t* ptr, std::int32_t cap);

  PortHub(std::shared_ptr<uikit::Executor> loop, FreeFn free_buffer);

  // A port that takes exactly one message (a reply) and then closes.
  std::int64_t open_one_shot(Handler handler);
  // A port that takes messages until closed (a stream's items).
  std::int64_t open(Handler handler);
  // Later messages are refused and queued ones dropped; unknown ports are
  // ignored.
  void close(std::int64_t port);
  // Every port as by close(): what was queued is dropped and nothing answers
  // a call made before.
  void close_all();
  bool is_open(std::int64_t port) const;
  std::size_t open_ports() const;

  // What the posting callback does (any thread): true when the port took
  // the message (its buffer then released here), false when it stays the
  // core's.
  bool accept(std::int64_t port, std::uint8_t* ptr, std::int32_t len);
  // The C callback the core calls; `ctx` is the PortHub.
  static bool post_callback(void* ctx, std::int64_t port, std::uint8_t* ptr, std::int32_t len);

 private:
  struct Port {
    Handler handler;
    bool one_shot = false;
    bool taken = false;  // a one-shot port that has its message
    std::deque<Bytes> queue;
  };
  std::int64_t open_port(Handler handler, bool one_shot);
  void deliver(std::int64_t port);

  std::shared_ptr<uikit::Executor> loop_;
  FreeFn free_buffer_;
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, Port> ports_;
  std::int64_t next_port_ = 1;
};

}  // namespace vexo::app::bridge
