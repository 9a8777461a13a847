#pragma once
// What the parts of the core's bridge agree on: the call modes, the reply
// envelope, the function table that the build generates from the API
// definition, and the failure that stops a call's decoding.
//
// A function entry decodes its argument buffer (throwing WireError on a
// malformed one) and hands back the work; the executor runs that work in the
// entry's mode and delivers the reply message it produces.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/wire.hpp"

namespace vexo::bridge {

// How a call runs: as a task on the bridge's asynchronous runtime, as a job
// on the worker pool, or on the caller's thread.
enum class Mode : std::uint8_t { Async = 0, Pool = 1, Sync = 2 };

// The first byte of every message delivered to the UI side.
enum class ReplyTag : std::uint8_t { Success = 0, Error = 1, CloseStream = 2, Panic = 3 };

// The decoded call, ready to run. Each produces the whole reply message
// (tag and payload). Exactly one is set, as the entry's mode says.
struct Work {
  std::function<Bytes()> run;                                // Pool, Sync
  std::function<boost::asio::awaitable<Bytes>()> run_async;  // Async
};

using Decoder = Work (*)(WireReader& args);

struct FunctionEntry {
  std::int32_t id;  // 1..128, ascending byte order of the names
  std::string_view name;
  Mode mode;
  Decoder decode;
};

// Generated from the API definition at build time.
std::span<const FunctionEntry> api_functions();
std::int32_t api_content_hash();

// Builds the panic reply: tag 3 and the text as a bridge text.
Bytes panic_reply(std::string_view text);

// Hands a message to the UI's posting callback for `port`; false (and the
// message released, a warning written) when no callback is registered or it
// refuses the message.
bool post_message(std::int64_t port, Bytes message);

// The core side of one stream: items go to the UI port it names; the close
// message is posted when the last holder lets go.
class ItemSink {
 public:
  explicit ItemSink(std::int64_t port) : port_(port) {}
  ~ItemSink();
  ItemSink(const ItemSink&) = delete;
  ItemSink& operator=(const ItemSink&) = delete;
  // Tag 0 followed by the encoded item.
  bool add(std::span<const std::uint8_t> encoded_item);
  // Tag 1 followed by the text.
  bool add_error(std::string_view text);
  std::int64_t port() const { return port_; }

 private:
  std::int64_t port_;
};
using ItemSinkPtr = std::shared_ptr<ItemSink>;

// One registered ZaviraHandle as a call holds it.
class HandleObject;
using HandleRef = std::shared_ptr<HandleObject>;

// A handle argument: the caller added one reference for it before the call,
// which the call takes over and gives back when it is done (the HandleRef's
// release). An id without an entry throws WireError.
HandleRef take_handle_argument(std::uint64_t id);

}  // namespace vexo::bridge
