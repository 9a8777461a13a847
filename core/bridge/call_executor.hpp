#pragma once
// Runs the bridge's calls: decodes the argument buffer, runs the work in its
// entry's mode (a task on the asynchronous runtime, a job on the worker pool,
// or at once on the caller's thread) and delivers exactly one reply. Every
// exception, from the decoder or from the running work, becomes a panic
// reply, so a call is always answered and the library stays usable.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bridge/bridge_contract.hpp"

namespace vexo::bridge {

// An argument buffer as the UI hands it over; the core owns it from the call
// on and frees it through release() (idempotent).
struct ArgBuffer {
  std::uint8_t* ptr = nullptr;
  std::int32_t cap = 0;
  std::int32_t len = 0;
  void release();
};

// The text of a panic reply for an exception in flight.
std::string panic_text(std::exception_ptr error);
inline constexpr std::string_view kPanicPlaceholder = "the call failed with an exception that carries no text";

// Runs for every panic (an exception that ends a call, or a call that could
// not be decoded), on the thread that caught it, before the panic reply is
// posted. `payload` is the exception's text, none when it carries none. The
// hook must not throw; what it throws is ignored. A text it returns replaces
// the exception's text in the panic reply (the masked form of a secret).
using PanicHook = std::optional<std::string> (*)(const std::optional<std::string>& payload);
// Replaces the hook; nullptr removes it.
void set_panic_hook(PanicHook hook);

// A value created once, on first use, by whichever thread comes first. A
// caller that finds it being created waits; after a failed creation every
// later use fails at once with the first failure's text.
template <class T>
class CreateOnce {
 public:
  enum class State { NotBegun, Creating, Ready, Failed };

  template <class Make>
  T& get(Make&& make) {
    std::unique_lock lock(mutex_);
    for (;;) {
      switch (state_) {
        case State::Ready:
          return *value_;
        case State::Failed:
          throw std::runtime_error(failure_);
        case State::Creating:
          changed_.wait(lock);
          continue;
        case State::NotBegun:
          break;
      }
      break;
    }
    state_ = State::Creating;
    lock.unlock();
    T* made = nullptr;
    std::string failure;
    try {
      made = make();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = std::string(kPanicPlaceholder);
    }
    lock.lock();
    if (made != nullptr) {
      value_ = made;
      state_ = State::Ready;
    } else {
      failure_ = failure.empty() ? "creation gave nothing" : failure;
      state_ = State::Failed;
    }
    changed_.notify_all();
    if (state_ == State::Failed) throw std::runtime_error(failure_);
    return *value_;
  }

  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::NotBegun;
  T* value_ = nullptr;  // never destroyed: it lives until the process ends
  std::string failure_;
};

class CallExecutor {
 public:
  // Starts the worker pool (one thread per logical processor) and the
  // asynchronous runtime; neither is ever stopped.
  CallExecutor();
  CallExecutor(const CallExecutor&) = delete;
  CallExecutor& operator=(const CallExecutor&) = delete;

  boost::asio::thread_pool& pool() { return *pool_; }
  boost::asio::io_context& runtime() { return *runtime_; }
  std::size_t pool_threads() const { return pool_threads_; }

  // A call through dispatcher_primary: decodes now, then queues or spawns the
  // work; the reply is posted to `port` (a decoding failure at once).
  void call_primary(const FunctionEntry& entry, std::int64_t port, ArgBuffer args);
  // A call through dispatcher_sync: the whole reply message.
  Bytes call_sync(const FunctionEntry& entry, ArgBuffer args);

 private:
  std::size_t pool_threads_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::unique_ptr<boost::asio::io_context> runtime_;
  using RuntimeGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::unique_ptr<RuntimeGuard> runtime_guard_;
  std::vector<std::thread> runtime_threads_;
};

// The process-wide executor, created on first use; throws when its creation
// failed (then and on every later use).
CallExecutor& call_executor();

// Dispatch against a given function table (the exports use api_functions()).
// An id the entry does not accept is an internal error: logged, not
// answered, the buffer released.
void dispatch_primary_with_table(std::span<const FunctionEntry> table, std::int32_t func_id, std::int64_t port,
                                 ArgBuffer args);
// nullopt for a refused id.
std::optional<Bytes> dispatch_sync_with_table(std::span<const FunctionEntry> table, std::int32_t func_id,
                                              ArgBuffer args);

// Buffers of the bridge allocator that are not freed yet (for tests).
std::int64_t bridge_buffers_live();
// A bridge buffer holding a copy of `bytes` (exact length).
std::uint8_t* copy_to_bridge_buffer(std::span<const std::uint8_t> bytes);

}  // namespace vexo::bridge
