#pragma once
// The engine's memory across runs: group selections, fake-IP mappings and
// smart-group statistics, mirrored into "cache.db" while the profile's
// store-selected switch is on.
//
// A store is a shared handle; copies share one state. Every operation takes
// the store's read-write lock only for its own map access, never across a
// suspension. The background save task wakes every pass (10 seconds by
// default) and, when the content changed since its last write (or the file
// was missing or unusable at the load), rewrites the whole file through a
// temporary file, fsync and a rename, the write itself on a blocking
// executor.
//
// Only the newest store opened on a path writes that path: opening a store
// (as a configuration reload does) retires every older store of the same
// file, whose task then ends without writing again. close() is the engine's
// stop: one last write of what changed, then the task ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/app/profile/cache_file.hpp"

namespace vexo::engine::profile {

// The file's name in the engine's working directory.
inline constexpr std::string_view kCacheFileName = "cache.db";

struct CacheStoreOptions {
  // Pause between save passes.
  std::chrono::steady_clock::duration save_interval = std::chrono::seconds(10);
  // Waits for the next save pass and answers whether to go on; the default
  // waits save_interval on a timer. close() cancels the wait.
  std::function<boost::asio::awaitable<bool>()> wait_for_pass;
  // Where the blocking file write runs; by default a worker thread of this
  // module.
  std::optional<boost::asio::any_io_executor> blocking_executor;
};

class CacheStore {
 public:
  struct State;
  explicit CacheStore(std::shared_ptr<State> state);

  bool remember_selections() const;
  const std::string& path() const;

  // Nothing while the remember-selections switch is off.
  boost::asio::awaitable<std::optional<std::string>> selected_member(std::string group) const;
  // Ignored while the switch is off.
  boost::asio::awaitable<void> remember_selection(std::string group, std::string member);

  // ip_to_host[key], else host_to_ip[key].
  boost::asio::awaitable<std::optional<std::string>> lookup_fake_ip(std::string key) const;
  boost::asio::awaitable<void> put_ip_to_host(std::string address, std::string host);
  boost::asio::awaitable<void> put_host_to_ip(std::string host, std::string address);
  // Removes the address from ip_to_host and the host from host_to_ip, each
  // on its own.
  boost::asio::awaitable<void> remove_fake_ip_pair(std::string address, std::string host);

  boost::asio::awaitable<std::optional<SmartStateData>> smart_stats_of(std::string key) const;
  boost::asio::awaitable<void> put_smart_stats(std::string key, SmartStateData data);

  // A copy of everything held.
  boost::asio::awaitable<Db> snapshot() const;

  // One save pass now, written even when nothing changed. True when the
  // file was written; false with the
  // switch off, after close(), for a store that a newer one of the same
  // path has replaced, or when writing failed (logged).
  boost::asio::awaitable<bool> flush();

  // The engine's stop: ends the save task and writes the file a last time
  // (when this store still owns it and something changed since the last
  // write). Afterwards the store keeps answering
  // from memory but never writes. Call on the executor the store was
  // opened with.
  boost::asio::awaitable<void> close();

  // False once close() ran or a newer store took the file.
  bool owns_file() const;

  // Makes this store the file's owner again (unless closed): a store opened
  // for a configuration that then failed to assemble must not keep the file
  // from the store that goes on running.
  void reclaim_file();

 private:
  std::shared_ptr<State> state_;
};

// Reads the file (a blocking read), and with the switch on starts the save
// task on `executor`. A link is followed, but only a regular file of at most
// 16 MiB is read: never a FIFO, a device or a folder. A missing file logs a
// warning; an unreadable, non-regular, oversized or non-UTF-8 one a warning,
// a file that is not a valid cache an error; all give an empty store, and
// the unusable file is kept as "<path>.corrupt" (a copy of what was read, or
// the unread entry moved there) before a save replaces it.
CacheStore load_cache_file(boost::asio::any_io_executor executor, std::string path, bool remember_selections,
                           CacheStoreOptions options = {});

}  // namespace vexo::engine::profile
