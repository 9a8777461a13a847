#include "core/bridge/call_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>

#include "base/encoding/utf8.hpp"
#include "core/bridge/exports.hpp"
#include "core/bridge/wire.hpp"
#include "base/log/log.hpp"

namespace vexo::bridge {
namespace {

constexpr log::Logger kLog("vexo_wg_core::bridge");

std::atomic<PanicHook> g_panic_hook{nullptr};

std::optional<std::string> run_panic_hook(const std::exception_ptr& error) {
  PanicHook hook = g_panic_hook.load();
  if (hook == nullptr) return std::nullopt;
  std::optional<std::string> payload;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    payload = e.what();
  } catch (...) {
  }
  try {
    return hook(payload);
  } catch (...) {
    // The reply must still go out.
    return std::nullopt;
  }
}

Bytes panic_for_current() {
  const std::exception_ptr error = std::current_exception();
  auto replaced = run_panic_hook(error);
  return panic_reply(replaced ? *replaced : panic_text(error));
}

// Decodes under the caller's guard; the buffer is released whatever happens.
Work decode_arguments(const FunctionEntry& entry, ArgBuffer& args) {
  struct Release {
    ArgBuffer& args;
    ~Release() { args.release(); }
  } release{args};
  if (args.len < 0 || args.cap < 0 || args.len > args.cap || (args.ptr == nullptr && args.len != 0)) {
    throw WireError("the argument buffer is malformed (length " + std::to_string(args.len) + ", capacity " +
                    std::to_string(args.cap) + ")");
  }
  if (entry.decode == nullptr) throw std::logic_error("internal error: the function has no decoder");
  WireReader reader(std::span<const std::uint8_t>(args.ptr, static_cast<std::size_t>(args.len)));
  Work work = entry.decode(reader);
  reader.finish();
  const bool has_work = entry.mode == Mode::Async ? static_cast<bool>(work.run_async) : static_cast<bool>(work.run);
  if (!has_work) throw std::logic_error("internal error: the decoded call has no work for its mode");
  return work;
}

boost::asio::awaitable<void> run_task(std::int64_t port, std::function<boost::asio::awaitable<Bytes>()> run) {
  Bytes reply;
  try {
    auto task = run();
    reply = co_await std::move(task);
  } catch (...) {
    // Without this the call would never be answered and its caller would
    // wait forever.
    reply = panic_for_current();
  }
  run = nullptr;  // the call's arguments (handle references among them) go back first
  post_message(port, std::move(reply));
}

void run_job(std::int64_t port, Work& work) {
  Bytes reply;
  try {
    reply = work.run();
  } catch (...) {
    reply = panic_for_current();
  }
  work = Work{};
  post_message(port, std::move(reply));
}

const FunctionEntry* find_entry(std::span<const FunctionEntry> table, std::int32_t id) {
  if (id >= 1 && static_cast<std::size_t>(id) <= table.size() && table[id - 1].id == id) return &table[id - 1];
  auto it = std::find_if(table.begin(), table.end(), [id](const FunctionEntry& e) { return e.id == id; });
  return it == table.end() ? nullptr : &*it;
}

void refuse(std::int32_t id, std::string_view entry_name, ArgBuffer& args) {
  args.release();
  kLog.error("internal error: the bridge entry does not accept this function id",
             {{"id", static_cast<int>(id)}, {"entry", entry_name}});
}

}  // namespace

void ArgBuffer::release() {
  if (ptr != nullptr) {
    vexo_bridge_free(ptr, cap);
    ptr = nullptr;
  }
}

void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook); }

std::string panic_text(std::exception_ptr error) {
  if (!error) return std::string(kPanicPlaceholder);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(kPanicPlaceholder);
  }
}

Bytes panic_reply(std::string_view text) {
  const std::string clean = encoding::utf8_lossy(text);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(clean.size(), 0x7FFFFFFF));
  Bytes out;
  out.reserve(5 + n);
  out.push_back(static_cast<std::uint8_t>(ReplyTag::Panic));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), clean.begin(), clean.begin() + n);
  return out;
}

CallExecutor::CallExecutor()
    : pool_threads_(std::max(1u, std::thread::hardware_concurrency())),
      pool_(std::make_unique<boost::asio::thread_pool>(pool_threads_)),
      runtime_(std::make_unique<boost::asio::io_context>()) {
  // Keeps the runtime's threads in run() while no task is queued.
  runtime_guard_ = std::make_unique<RuntimeGuard>(runtime_->get_executor());
  const unsigned runtime_threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < runtime_threads; ++i) {
    runtime_threads_.emplace_back([io = runtime_.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          kLog.error("a task of the bridge runtime failed", {{"error", encoding::utf8_lossy(e.what())}});
        } catch (...) {
          kLog.error("a task of the bridge runtime failed", {{"error", kPanicPlaceholder}});
        }
      }
    });
  }
}

void CallExecutor::call_primary(const FunctionEntry& entry, std::int64_t port, ArgBuffer args) {
  Work work;
  try {
    work = decode_arguments(entry, args);
  } catch (...) {
    post_message(port, panic_for_current());
    return;
  }
  if (entry.mode == Mode::Async) {
    boost::asio::co_spawn(*runtime_, run_task(port, std::move(work.run_async)), [](std::exception_ptr e) {
      if (e) kLog.error("a bridge task ended with an exception", {{"error", encoding::utf8_lossy(panic_text(e))}});
    });
  } else {
    boost::asio::post(*pool_, [port, work = std::move(work)]() mutable { run_job(port, work); });
  }
}

Bytes CallExecutor::call_sync(const FunctionEntry& entry, ArgBuffer args) {
  try {
    Work work = decode_arguments(entry, args);
    return work.run();
  } catch (...) {
    return panic_for_current();
  }
}

CallExecutor& call_executor() {
  static auto* once = new CreateOnce<CallExecutor>;  // lives until the process ends
  return once->get([] { return new CallExecutor; });
}

void dispatch_primary_with_table(std::span<const FunctionEntry> table, std::int32_t func_id, std::int64_t port,
                                 ArgBuffer args) {
  CallExecutor* executor = nullptr;
  try {
    executor = &call_executor();
  } catch (...) {
    args.release();
    post_message(port, panic_for_current());
    return;
  }
  const FunctionEntry* entry = find_entry(table, func_id);
  if (entry == nullptr || entry->mode == Mode::Sync) {
    refuse(func_id, "dispatcher_primary", args);
    return;
  }
  executor->call_primary(*entry, port, args);
}

std::optional<Bytes> dispatch_sync_with_table(std::span<const FunctionEntry> table, std::int32_t func_id,
                                              ArgBuffer args) {
  CallExecutor* executor = nullptr;
  try {
    executor = &call_executor();
  } catch (...) {
    args.release();
    return panic_for_current();
  }
  const FunctionEntry* entry = find_entry(table, func_id);
  if (entry == nullptr || entry->mode != Mode::Sync) {
    refuse(func_id, "dispatcher_sync", args);
    return std::nullopt;
  }
  return executor->call_sync(*entry, args);
}

}  // namespace vexo::bridge
