#pragma once
// Fetcher: loads a provider's content through its vehicle, preferring the
// cache file at start, turns bytes into content with the provider's parser,
// and keeps it fresh in an update loop. New bytes count as new content only
// when their MD5 digest differs from the last accepted one. Downloaded
// content replaces the cache file through a temporary sibling, and only
// after it parsed, so neither a failed nor an interrupted write loses it.
//
// No mutex is held across a vehicle read: a slow source delays only the
// updates of its own provider. Those run one at a time, each with the
// handing over of what it found: two at once (the loop's tick and a
// refresh asked for through the control API) could otherwise finish out
// of order, and the older bytes would replace the newer ones in the cache
// and in use. The update loop ends with its fetcher, and a second
// `initial` replaces the loop instead of adding one.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.hpp"
#include "engine/services/provider/vehicle.hpp"
#include "engine/crypto/cipher_helpers.hpp"
#include "engine/stream/async_rw_lock.hpp"

namespace vexo::engine::provider {

// Content is told apart by its MD5 digest.
using Digest = crypto::Md5Digest;
using SystemTime = std::chrono::system_clock::time_point;


// The pieces of the fetcher that do not depend on the content type.
namespace detail {
inline constexpr log::Logger kFetcherLog("vexo_wg_core::provider");

// The cache file when it exists: its bytes and modification time; none
// when there is no file.
IoResult<std::optional<std::pair<std::string, SystemTime>>> read_cache(const std::filesystem::path& path);
// Creates the missing folders, then replaces the file through a sibling.
IoResult<void> write_cache(const std::filesystem::path& path, std::string_view bytes);
// Sets the access and modification times to now.
IoResult<void> touch(const std::filesystem::path& path);

void loop_started();
void loop_ended();

struct LoopControl {
  explicit LoopControl(const boost::asio::any_io_executor& ex) : timer(ex) {}
  std::atomic<bool> stopped{false};
  boost::asio::steady_timer timer;
  void stop(const std::shared_ptr<LoopControl>& self) {
    stopped = true;
    boost::asio::post(timer.get_executor(), [self] { self->timer.cancel(); });
  }
};
}  // namespace detail

// Update loops running now, in every fetcher (for tests).
std::size_t running_update_loops();

template <typename T>
class Fetcher {
 public:
  // Parse errors are texts; the fetcher reports them as invalid data.
  using Parser = std::function<std::expected<T, std::string>(std::string_view bytes)>;
  using OnUpdate = std::function<boost::asio::awaitable<void>(T)>;

  Fetcher(std::string name, std::chrono::seconds interval, ProviderVehiclePtr vehicle, Parser parser,
          OnUpdate on_update = {})
      : core_(std::make_shared<Core>()) {
    core_->name = std::move(name);
    core_->interval = interval;
    core_->vehicle = std::move(vehicle);
    core_->parser = std::move(parser);
    core_->on_update = std::move(on_update);
  }
  ~Fetcher() {
    if (loop_) loop_->stop(loop_);
  }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  const std::string& name() const { return core_->name; }
  VehicleType vehicle_type() const { return core_->vehicle->kind(); }
  const ProviderVehiclePtr& vehicle() const { return core_->vehicle; }
  SystemTime updated_at() const {
    std::lock_guard lock(core_->mutex);
    return core_->updated_at;
  }

  // The first load; starts the update loop when the interval is not zero.
  boost::asio::awaitable<IoResult<T>> initial() {
    auto& core = *core_;
    auto turn = co_await core.updating.write();
    const auto& path = core.vehicle->path();
    auto cached = detail::read_cache(path);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    std::string bytes;
    SystemTime loaded_at = std::chrono::system_clock::now();
    bool local = false;
    if (*cached) {
      bytes = std::move((*cached)->first);
      loaded_at = (*cached)->second;
      local = true;
    } else {
      auto read = co_await core.vehicle->read();
      if (!read) co_return std::unexpected(std::move(read.error()));
      bytes = std::move(*read);
    }
    auto parsed = core.parser(bytes);
    if (!parsed && local) {
      // A damaged cache file is bypassed; its digest stays, so the first
      // update finds new bytes and rewrites it.
      auto fresh = co_await core.vehicle->read();
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      parsed = core.parser(*fresh);
    }
    if (!parsed) co_return std::unexpected(IoError(session::IoErrorKind::InvalidData, std::move(parsed.error())));
    if (!local && core.vehicle->kind() != VehicleType::File) {
      if (auto written = detail::write_cache(path, bytes); !written) co_return std::unexpected(written.error());
    }
    {
      std::lock_guard lock(core.mutex);
      core.hash = crypto::content_md5(bytes);
      core.updated_at = loaded_at;
    }
    if (core.interval.count() > 0) {
      if (loop_) loop_->stop(loop_);
      loop_ = std::make_shared<detail::LoopControl>(co_await boost::asio::this_coro::executor);
      boost::asio::co_spawn(loop_->timer.get_executor(), run_loop(core_, loop_), boost::asio::detached);
    }
    co_return std::move(*parsed);
  }

  // One refresh: the content and whether its bytes were the same. New
  // content is handed to the on-update call before the next update starts.
  boost::asio::awaitable<IoResult<std::pair<T, bool>>> update() { return update_in_turn(core_); }

 private:
  struct Core {
    std::string name;
    std::chrono::seconds interval{0};
    ProviderVehiclePtr vehicle;
    Parser parser;
    OnUpdate on_update;
    mutable std::mutex mutex;  // never held across a wait
    SystemTime updated_at{};
    Digest hash{};
    stream::AsyncRwLock updating;  // held by the one load or update running
  };

  static boost::asio::awaitable<IoResult<std::pair<T, bool>>> update_in_turn(std::shared_ptr<Core> core) {
    auto turn = co_await core->updating.write();
    auto result = co_await update_core(core);
    if (result && !result->second && core->on_update) {
      T handed = result->first;
      co_await core->on_update(std::move(handed));
    }
    co_return result;
  }

  static boost::asio::awaitable<IoResult<std::pair<T, bool>>> update_core(std::shared_ptr<Core> core) {
    auto bytes = co_await core->vehicle->read();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto parsed = core->parser(*bytes);
    if (!parsed) co_return std::unexpected(IoError(session::IoErrorKind::InvalidData, std::move(parsed.error())));
    const auto now = std::chrono::system_clock::now();
    const Digest digest = crypto::content_md5(*bytes);
    std::lock_guard lock(core->mutex);
    if (digest == core->hash) {
      core->updated_at = now;
      if (auto touched = detail::touch(core->vehicle->path()); !touched) co_return std::unexpected(touched.error());
      co_return std::pair<T, bool>{std::move(*parsed), true};
    }
    if (core->vehicle->kind() != VehicleType::File) {
      if (auto written = detail::write_cache(core->vehicle->path(), *bytes); !written) {
        co_return std::unexpected(written.error());
      }
    }
    core->hash = digest;
    core->updated_at = now;
    co_return std::pair<T, bool>{std::move(*parsed), false};
  }

  // Ticks on a fixed schedule from the start, the first at once; ticks that
  // fell due during an update follow without a wait. Holds the fetcher's
  // state only during a pass.
  static boost::asio::awaitable<void> run_loop(std::weak_ptr<Core> weak, std::shared_ptr<detail::LoopControl> control) {
    detail::loop_started();
    struct Ended {
      ~Ended() { detail::loop_ended(); }
    } ended;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      std::chrono::seconds interval{0};
      {
        auto core = weak.lock();
        if (!core || control->stopped) co_return;
        detail::kFetcherLog.trace("fetcher {} tick", core->name);
        interval = core->interval;
      }
      control->timer.expires_at(next);
      co_await control->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (control->stopped) co_return;
      next += interval;
      auto core = weak.lock();
      if (!core) co_return;
      auto result = co_await update_in_turn(core);
      if (control->stopped) co_return;
      if (!result) {
        detail::kFetcherLog.warn("{} update failed: {}", core->name, result.error().message());
      } else if (result->second) {
        detail::kFetcherLog.trace("fetcher {} no update", core->name);
      } else {
        detail::kFetcherLog.info("fetcher {} updated", core->name);
      }
    }
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<detail::LoopControl> loop_;
};

}  // namespace vexo::engine::provider
