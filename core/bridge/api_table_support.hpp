#pragma once
// The machinery behind the generated function table: one decoder template
// that every entry instantiates with its signature (api::Sig<Id>) and its
// implementation (api::Impl<Id>).
//
// A decoder reads the arguments in wire order, checks that the buffer is used
// up and returns the Work for the entry's mode. The Work calls the
// implementation and encodes its answer: tag 0 and the value (nothing for a
// function without one), or tag 1 and the error. A function without an
// implementation, or whose argument or result types have no codec yet,
// answers with the panic reply "not implemented: <name>".

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/handle_registry.hpp"
#include "core/bridge/wire.hpp"
#include "core/bridge/wire_types.hpp"

namespace vexo::bridge::api_support {

// ---- Which types can cross the bridge yet ----

template <class T>
inline constexpr bool readable = requires(WireReader& r) {
  { WireCodec<T>::read(r) } -> std::same_as<T>;
};
template <class T>
inline constexpr bool readable<std::optional<T>> = readable<T>;
template <class T>
inline constexpr bool readable<std::vector<T>> = readable<T>;

template <class T>
inline constexpr bool writable = requires(WireWriter& w, const T& v) {
  WireCodec<T>::write(w, v);
};
template <class T>
inline constexpr bool writable<std::optional<T>> = writable<T>;
template <class T>
inline constexpr bool writable<std::vector<T>> = writable<T>;
template <>
inline constexpr bool writable<void> = true;

template <class Tuple>
inline constexpr bool all_readable = false;
template <class... A>
inline constexpr bool all_readable<std::tuple<A...>> = (readable<A> && ...);

template <class S>
inline constexpr bool decodable = all_readable<typename S::Args>;
template <class S>
inline constexpr bool answerable = writable<typename S::Result>&& writable<typename S::Error>;

// ---- Replies ----

inline Bytes not_implemented_reply(std::string_view name) {
  std::string text = "not implemented: ";
  text += name;
  return panic_reply(text);
}

inline Bytes empty_success() { return Bytes{static_cast<std::uint8_t>(ReplyTag::Success)}; }

// `v` is S::Value (never void here).
template <class S>
Bytes encode_reply(const typename S::Value& v) {
  using R = typename S::Result;
  using E = typename S::Error;
  WireWriter w;
  if constexpr (std::is_void_v<E>) {
    w.write_u8(static_cast<std::uint8_t>(ReplyTag::Success));
    wire_write(w, v);
  } else if (v.has_value()) {
    w.write_u8(static_cast<std::uint8_t>(ReplyTag::Success));
    if constexpr (!std::is_void_v<R>) wire_write(w, *v);
  } else {
    w.write_u8(static_cast<std::uint8_t>(ReplyTag::Error));
    wire_write(w, v.error());
  }
  return w.take();
}

// ---- Running the implementation ----

// The handle argument of a handle method (at most one per function), kept
// by a copy so that its lock outlives the call.
template <class... A>
HandleRef handle_argument(const A&... args) {
  HandleRef found;
  (([&] {
     if constexpr (std::is_same_v<A, HandleRef>) {
       if (!found) found = args;
     }
   }()),
   ...);
  return found;
}

// Handle methods run under the handle's shared lock, so calls on one handle
// never wait for each other but never overlap an exclusive holder.
template <class S, class I, class... A>
Bytes run_now(A... args) {
  const HandleRef handle = handle_argument(args...);
  HandleLock::SharedHold hold;
  if (handle) hold = handle->lock().lock_shared();
  if constexpr (std::is_void_v<typename S::Value>) {
    I::call(std::move(args)...);
    return empty_success();
  } else {
    const typename S::Value value = I::call(std::move(args)...);
    return encode_reply<S>(value);
  }
}

// The arguments live in the coroutine's own frame, not in the Work that
// started it, so the Work may go away while the task runs.
template <class S, class I, class... A>
boost::asio::awaitable<Bytes> run_async(A... args) {
  const HandleRef handle = handle_argument(args...);
  HandleLock::SharedHold hold;
  if (handle) {
    auto taken = co_await handle->lock().lock_shared_async();
    hold = std::move(taken);
  }
  auto task = I::call(std::move(args)...);
  if constexpr (std::is_void_v<typename S::Value>) {
    co_await std::move(task);
    co_return empty_success();
  } else {
    const typename S::Value value = co_await std::move(task);
    co_return encode_reply<S>(value);
  }
}

template <class S>
Work not_implemented() {
  Work w;
  if constexpr (S::mode == Mode::Async) {
    w.run_async = []() -> boost::asio::awaitable<Bytes> { co_return not_implemented_reply(S::name); };
  } else {
    w.run = [] { return not_implemented_reply(S::name); };
  }
  return w;
}

template <class... A>
std::tuple<A...> read_args(WireReader& r, std::type_identity<std::tuple<A...>>) {
  // A braced list evaluates left to right: the wire order.
  return std::tuple<A...>{wire_read<A>(r)...};
}

template <class S, class I, bool kImplemented>
Work decode(WireReader& r) {
  if constexpr (!decodable<S>) {
    static_assert(!kImplemented, "an implemented API function has an argument type without a wire codec");
    return not_implemented<S>();
  } else {
    auto args = read_args(r, std::type_identity<typename S::Args>{});
    r.finish();
    if constexpr (!kImplemented) {
      return not_implemented<S>();
    } else {
      static_assert(answerable<S>, "an implemented API function has a result or error type without a wire codec");
      static_assert(std::is_same_v<decltype(&I::call), typename S::Fn*>,
                    "an implementation's call() must have exactly the signature Sig<Id>::Fn");
      Work w;
      if constexpr (S::mode == Mode::Async) {
        w.run_async = [args = std::move(args)]() mutable {
          return std::apply([](auto&... a) { return run_async<S, I>(std::move(a)...); }, args);
        };
      } else {
        w.run = [args = std::move(args)]() mutable -> Bytes {
          return std::apply([](auto&... a) { return run_now<S, I>(std::move(a)...); }, args);
        };
      }
      return w;
    }
  }
}

}  // namespace vexo::bridge::api_support
