#include "engine/app/profile/cache_store.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "platform/files.hpp"

namespace vexo::engine::profile {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::profile");

// Which store owns each file: the newest one opened on it. The same mutex
// serialises reading and replacing the files, so an old store's last write
// can never land after a newer store has taken the file over.
struct FileOwners {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> generation;
};

FileOwners& owners() {
  static FileOwners instance;
  return instance;
}

std::string owner_key(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

asio::any_io_executor default_blocking_executor() {
  // Process-wide; its thread would otherwise carry the name of the engine
  // thread that first used it and look like an engine thread left behind.
  static asio::thread_pool* pool = [] {
    auto* p = new asio::thread_pool(1);
    asio::post(*p, [] { pthread_setname_np(pthread_self(), "vexo-file-io"); });
    return p;
  }();
  return pool->get_executor();
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Far above what the cache holds; anything larger is not ours to load.
constexpr std::uint64_t kMaxCacheFile = 16 * 1024 * 1024;

// What opening the file found: its text, nothing at all, or something that
// must not be loaded (with whether it was read, so it can be kept aside
// exactly as it was refused).
struct ReadOutcome {
  std::optional<std::string> text;
  std::string error;
  bool missing = false;
};

// A link is followed (a user may keep the file elsewhere); what it leads to
// must be a regular file of sane size, so that /dev/zero cannot fill the
// memory and a FIFO cannot hold the start.
ReadOutcome read_cache_text(const std::string& path) {
  auto text = platform::read_regular_text(path, kMaxCacheFile, platform::FileLinks::Follow);
  if (!text) {
    const int code = text.error().code;
    return ReadOutcome{std::nullopt, platform::regular_file_error_text(code), code == ENOENT};
  }
  return ReadOutcome{std::move(*text), {}, false};
}

// Keeps a file the store cannot use as "<path>.corrupt" before a save
// replaces it: a copy of what was read, or the unread entry moved aside.
void keep_damaged_file(const std::string& path, const std::optional<std::string>& text) {
  std::string aside = path + ".corrupt";
  std::string_view content = text ? std::string_view(*text) : std::string_view();
  auto kept = platform::set_file_aside(path, aside, text ? &content : nullptr);
  if (kept) {
    kLog.warn(fmt::format("kept the unusable cache file as {}", aside));
  } else {
    kLog.warn(fmt::format("cannot keep the unusable cache file aside: {}", kept.error().message()));
  }
}

// Writes a sibling temporary file, syncs it and renames it over `path`, so a
// crash or a full disk leaves the old file whole rather than a cut one. The
// file names the hosts the user visited: keep it to the user.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text) {
  auto done = platform::replace_file_atomically(path, text, platform::kUserOnlyFile);
  if (!done) return std::unexpected(errno_text(done.error().code));
  return {};
}

enum class WriteOutcome { Written, Replaced, Stale };

}  // namespace

// The file of one store as the blocking writer sees it: nothing of the
// runtime (no executor or strand), so the writer may hold it last.
struct FileSlot {
  std::string path;
  std::string key;
  // Set under the owners' mutex.
  std::uint64_t generation = 0;
  std::uint64_t written_seq = 0;

  bool current() const {
    auto& o = owners();
    std::lock_guard guard(o.mutex);
    return o.generation[key] == generation;
  }

  // On the blocking executor. Pass `seq` was copied after every pass with a
  // lower number, so a slower older pass never overwrites a newer one.
  std::expected<WriteOutcome, std::string> write(std::uint64_t seq, const std::string& text) {
    auto& o = owners();
    std::lock_guard guard(o.mutex);
    if (o.generation[key] != generation) return WriteOutcome::Replaced;
    if (seq <= written_seq) return WriteOutcome::Stale;
    auto done = replace_file(path, text);
    if (!done) return std::unexpected(std::move(done.error()));
    written_seq = seq;
    return WriteOutcome::Written;
  }
};

struct CacheStore::State {
  asio::any_io_executor executor;
  std::shared_ptr<FileSlot> file = std::make_shared<FileSlot>();
  const std::string& path() const { return file->path; }
  bool remember = false;
  CacheStoreOptions options;

  mutable std::shared_mutex lock;
  Db db;
  // Counts the changes of db (under the lock); the save task writes only
  // when it has moved past the version last written, so an idle engine
  // does not rewrite and sync the file every pass.
  std::uint64_t version = 0;
  std::atomic<std::uint64_t> written_version{0};

  std::atomic<bool> closed{false};
  // Whether a save task is running (reclaim_file starts one when not).
  std::atomic<bool> saving{false};
  std::atomic<std::uint64_t> next_seq{0};
  // Cancels the save task's wait (only the wait: a write in progress ends
  // normally).
  asio::cancellation_signal stop_wait;

  bool current() const { return file->current(); }
};

namespace {

using State = CacheStore::State;
using WriteResult = std::expected<WriteOutcome, std::string>;

// What a write handed to the blocking executor and its waiting task share.
// The worker only wakes the task while the task is alive, and does so under
// the mutex: the task's frame, its timer and its executor go with the
// runtime that runs it, and a runtime that is stopped with a write still out
// destroys the frame without waiting for the worker.
struct WriteWait {
  std::mutex mutex;
  std::optional<WriteResult> result;
  // Set while the waiting task's frame is alive.
  std::shared_ptr<asio::steady_timer> timer;
};

asio::awaitable<WriteResult> write_on_worker(std::shared_ptr<State> s, std::uint64_t seq, std::string text) {
  auto exec = s->options.blocking_executor ? *s->options.blocking_executor : default_blocking_executor();
  auto wait = std::make_shared<WriteWait>();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  wait->timer = timer;
  // Leaves with the frame, however it ends.
  struct Leave {
    std::shared_ptr<WriteWait> wait;
    ~Leave() {
      std::lock_guard guard(wait->mutex);
      wait->timer.reset();
    }
  } leave{wait};
  asio::post(exec, [wait, file = s->file, seq, text = std::move(text)] {
    WriteResult result = file->write(seq, text);
    std::lock_guard guard(wait->mutex);
    wait->result = std::move(result);
    if (auto t = std::move(wait->timer)) {
      const auto executor = t->get_executor();
      asio::post(executor, [t = std::move(t)] { t->cancel(); });
    }
  });
  for (;;) {
    {
      std::lock_guard guard(wait->mutex);
      if (wait->result) co_return std::move(*wait->result);
    }
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// One pass: copy under the read lock, then produce and write the text with
// the lock released. Unless `always`, a pass with nothing changed since the
// last write writes nothing (and answers false).
asio::awaitable<bool> save_pass(std::shared_ptr<State> s, bool always) {
  Db copy;
  std::uint64_t seq;
  std::uint64_t version;
  {
    std::shared_lock guard(s->lock);
    version = s->version;
    if (!always && version == s->written_version.load()) co_return false;
    copy = s->db;
    seq = ++s->next_seq;
  }
  auto text = write_cache_db(copy);
  if (!text) {
    kLog.error(fmt::format("failed to serialize cache file: {}", text.error()));
    co_return false;
  }
  auto result = co_await write_on_worker(s, seq, std::move(*text));
  if (!result) {
    kLog.error(fmt::format("failed to write cache file: {}", result.error()));
    co_return false;
  }
  switch (*result) {
    case WriteOutcome::Written: {
      kLog.trace("cache file flushed to {}", s->path());
      // Passes may finish out of order (an explicit flush beside the task).
      std::uint64_t seen = s->written_version.load();
      while (seen < version && !s->written_version.compare_exchange_weak(seen, version)) {
      }
      co_return true;
    }
    case WriteOutcome::Replaced:
      kLog.debug("cache store for {} was replaced; not writing", s->path());
      co_return false;
    case WriteOutcome::Stale:
      co_return false;
  }
  co_return false;
}

asio::awaitable<void> save_cache_file(std::shared_ptr<State> s) {
  while (!s->closed.load()) {
    bool go = false;
    try {
      go = co_await asio::co_spawn(s->executor, s->options.wait_for_pass(),
                                   asio::bind_cancellation_slot(s->stop_wait.slot(), asio::use_awaitable));
    } catch (const std::exception&) {
      // close() cancelled the wait.
      break;
    }
    if (!go || s->closed.load()) break;
    if (!s->current()) {
      kLog.debug("cache store for {} was replaced; its save task ends", s->path());
      break;
    }
    co_await save_pass(s, false);
  }
  s->saving.store(false);
}

// Sets map[key] = value; whether that changed anything.
template <class Map>
bool assign(Map& map, typename Map::key_type key, typename Map::mapped_type value) {
  if (auto it = map.find(key); it != map.end() && it->second == value) return false;
  map.insert_or_assign(std::move(key), std::move(value));
  return true;
}

asio::awaitable<bool> wait_interval(std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

}  // namespace

CacheStore::CacheStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool CacheStore::remember_selections() const { return state_->remember; }
const std::string& CacheStore::path() const { return state_->path(); }

asio::awaitable<std::optional<std::string>> CacheStore::selected_member(std::string group) const {
  if (!state_->remember) co_return std::nullopt;
  std::shared_lock guard(state_->lock);
  auto it = state_->db.selected.find(group);
  if (it == state_->db.selected.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> CacheStore::remember_selection(std::string group, std::string member) {
  if (!state_->remember) co_return;
  std::unique_lock guard(state_->lock);
  if (assign(state_->db.selected, std::move(group), std::move(member))) ++state_->version;
}

asio::awaitable<std::optional<std::string>> CacheStore::lookup_fake_ip(std::string key) const {
  std::shared_lock guard(state_->lock);
  if (auto it = state_->db.ip_to_host.find(key); it != state_->db.ip_to_host.end()) co_return it->second;
  if (auto it = state_->db.host_to_ip.find(key); it != state_->db.host_to_ip.end()) co_return it->second;
  co_return std::nullopt;
}

asio::awaitable<void> CacheStore::put_ip_to_host(std::string address, std::string host) {
  std::unique_lock guard(state_->lock);
  if (assign(state_->db.ip_to_host, std::move(address), std::move(host))) ++state_->version;
  co_return;
}

asio::awaitable<void> CacheStore::put_host_to_ip(std::string host, std::string address) {
  std::unique_lock guard(state_->lock);
  if (assign(state_->db.host_to_ip, std::move(host), std::move(address))) ++state_->version;
  co_return;
}

asio::awaitable<void> CacheStore::remove_fake_ip_pair(std::string address, std::string host) {
  std::unique_lock guard(state_->lock);
  const std::size_t removed = state_->db.ip_to_host.erase(address) + state_->db.host_to_ip.erase(host);
  if (removed != 0) ++state_->version;
  co_return;
}

asio::awaitable<std::optional<SmartStateData>> CacheStore::smart_stats_of(std::string key) const {
  std::shared_lock guard(state_->lock);
  auto it = state_->db.smart_stats.find(key);
  if (it == state_->db.smart_stats.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> CacheStore::put_smart_stats(std::string key, SmartStateData data) {
  std::unique_lock guard(state_->lock);
  if (assign(state_->db.smart_stats, std::move(key), std::move(data))) ++state_->version;
  co_return;
}

asio::awaitable<Db> CacheStore::snapshot() const {
  std::shared_lock guard(state_->lock);
  co_return state_->db;
}

asio::awaitable<bool> CacheStore::flush() {
  if (!state_->remember || state_->closed.load()) co_return false;
  co_return co_await save_pass(state_, true);
}

asio::awaitable<void> CacheStore::close() {
  if (state_->closed.exchange(true)) co_return;
  state_->stop_wait.emit(asio::cancellation_type::terminal);
  if (state_->remember) co_await save_pass(state_, false);
}

bool CacheStore::owns_file() const { return !state_->closed.load() && state_->current(); }

void CacheStore::reclaim_file() {
  if (state_->closed.load()) return;
  {
    auto& o = owners();
    std::lock_guard guard(o.mutex);
    state_->file->generation = ++o.generation[state_->file->key];
  }
  {
    // The file may hold another store's content now: the next pass writes.
    std::unique_lock guard(state_->lock);
    ++state_->version;
  }
  // Its save task may have ended on seeing the file taken.
  if (state_->remember && !state_->saving.exchange(true)) {
    asio::co_spawn(state_->executor, save_cache_file(state_), asio::detached);
  }
}

CacheStore load_cache_file(asio::any_io_executor executor, std::string path, bool remember_selections,
                           CacheStoreOptions options) {
  auto s = std::make_shared<State>();
  s->executor = executor;
  s->file->key = owner_key(path);
  s->file->path = std::move(path);
  s->remember = remember_selections;
  s->options = std::move(options);
  if (!s->options.wait_for_pass) {
    auto interval = s->options.save_interval;
    s->options.wait_for_pass = [interval] { return wait_interval(interval); };
  }

  {
    auto& o = owners();
    std::lock_guard guard(o.mutex);
    auto read = read_cache_text(s->path());
    if (read.text && !encoding::is_valid_utf8(*read.text)) read.error = "stream did not contain valid UTF-8";
    if (!read.error.empty()) {
      kLog.warn(fmt::format("failed to read cache file: {}, initializing a new one", read.error));
      if (!read.missing) keep_damaged_file(s->path(), read.text);
      // The first pass writes a new file in its place.
      s->version = 1;
    } else if (auto db = read_cache_db(*read.text); !db) {
      kLog.error(fmt::format("failed to parse cache file: {}, initializing a new one", db.error()));
      keep_damaged_file(s->path(), read.text);
      s->version = 1;
    } else {
      s->db = std::move(*db);
    }
    // From here every older store of this file stops writing it.
    s->file->generation = ++o.generation[s->file->key];
  }

  if (s->remember) {
    s->saving.store(true);
    asio::co_spawn(executor, save_cache_file(s), asio::detached);
  }
  return CacheStore(std::move(s));
}

}  // namespace vexo::engine::profile
