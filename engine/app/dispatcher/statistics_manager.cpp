/*
 * Keeps the table of live connections, the byte counters and the per-user traffic, and carries
 * close requests to the connections' wrappers. A connection gets a tracker from new_tracker,
 * enters the table through track with the sending half of a close signal, and leaves through
 * untrack or a close call. Counters are atomics that tick_rates, snapshots and get_user_stats
 * collect later. User bytes wait in the tracker and are swapped out into a table, so none is
 * reported twice. Where both mutexes are held, live_mutex_ is taken before user_mutex_.
 */
#include "engine/app/dispatcher/statistics_manager.hpp"

#include <openssl/rand.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <cstring>
#include <random>
#include <span>

#include "base/encoding/hex.hpp"
#include "platform/process.hpp"

namespace vexo::engine::dispatcher {

// ---------------------------------------------------------------- ids

namespace {

// Every connection takes an id: one call to the crypto library's generator
// (a lock, a fork check and a cipher round) for each would be a measurable
// part of a new connection, so each thread draws its random bytes in
// batches and hands them out 16 at a time.
class IdBytes {
 public:
  void take(std::span<std::uint8_t, 16> out) {
    // The equality test is enough because the pool size is a multiple of 16: used_ lands exactly
    // on 1024 after 64 ids.
    if (used_ == pool_.size()) refill();
    std::memcpy(out.data(), pool_.data() + used_, out.size());
    used_ += out.size();
  }

 private:
  void refill() {
    used_ = 0;
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) == 1) return;
    // Ids only need to be unique within one engine; the system's
    // generator is good enough when the crypto library cannot answer.
    std::random_device rd;
    for (auto& b : pool_) b = static_cast<std::uint8_t>(rd());
  }

  std::array<std::uint8_t, 16 * 64> pool_{};
  // Starts at the end, so the first take fills the pool before any byte is handed out.
  std::size_t used_ = pool_.size();
};

}  // namespace

ConnectionId ConnectionId::random_v4() {
  // One pool per thread, so taking bytes needs no lock.
  thread_local IdBytes source;
  ConnectionId id;
  source.take(id.bytes);
  // Keeps the low four random bits and sets the high four: 0xd9 becomes 0x49.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string ConnectionId::to_string() const { return encoding::uuid_text(bytes); }

std::optional<ConnectionId> ConnectionId::parse(std::string_view text) {
  // Checked first so that other spellings of a UUID, such as one without hyphens, are refused
  // whatever the decoder accepts.
  if (text.size() != 36) return std::nullopt;  // the hyphenated form only
  auto bytes = encoding::parse_uuid_text(text);
  if (!bytes) return std::nullopt;
  return ConnectionId{*bytes};
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& id) const noexcept {
  // Random ids: their own bytes are a good hash.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    a = a << 8 | id.bytes[i];
    b = b << 8 | id.bytes[8 + i];
  }
  // Multiplying one half first keeps ids with equal or swapped halves from colliding, as a plain
  // XOR would make them.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

// ---------------------------------------------------------------- close signal

using detail::CloseSignalState;

std::pair<CloseSender, CloseReceiver> make_close_signal() {
  auto state = std::make_shared<CloseSignalState>();
  return {CloseSender(state), CloseReceiver(state)};
}

void CloseSender::release() {
  // The bit is set before the reference is dropped, so the receiver learns that no request can
  // follow. A moved-from sender has no state and does nothing here.
  if (state_) state_->bits.fetch_or(CloseSignalState::kSenderDropped, std::memory_order_release);
  state_.reset();
}

CloseSender& CloseSender::operator=(CloseSender&& other) noexcept {
  if (this != &other) {
    // The signal held so far is released first, so its receiver sees SenderGone instead of staying
    // Open.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CloseSender::~CloseSender() { release(); }

void CloseSender::send() {
  if (state_) state_->bits.fetch_or(CloseSignalState::kSent, std::memory_order_release);
}

CloseState CloseReceiver::poll() {
  if (!state_) return CloseState::SenderGone;
  const std::uint8_t bits = state_->bits.load(std::memory_order_acquire);
  if (bits == 0) return CloseState::Open;
  // Tested before the dropped bit, because a close sends and then destroys the sender. With bits 3
  // the first poll answers Signalled and leaves 7; the next answers SenderGone.
  if ((bits & CloseSignalState::kSent) != 0) {
    // The request is seen once; later operations see a closed signal.
    const std::uint8_t before = state_->bits.fetch_or(CloseSignalState::kSeen, std::memory_order_acq_rel);
    if ((before & CloseSignalState::kSeen) == 0) return CloseState::Signalled;
  }
  return CloseState::SenderGone;
}

// ---------------------------------------------------------------- tracker

ConnectionTracker::ConnectionTracker(ConnectionId id_, MatchedRule rule_, Session session_, OutboundChainPtr chain_,
                                     std::chrono::system_clock::time_point start_)
    : id(id_),
      rule(std::move(rule_.kind_name)),
      rule_payload(std::move(rule_.payload)),
      session(std::move(session_)),
      chain(std::move(chain_)),
      start(start_),
      has_user(session.inbound_user.has_value()) {}

// ---------------------------------------------------------------- manager

StatisticsManager::StatisticsManager(Options options) : options_(std::move(options)) {
  // Empty hooks are filled in once here, so later calls need no check.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.memory_probe) options_.memory_probe = [] { return platform::resident_memory_bytes().value_or(0); };
  if (!options_.release_memory) options_.release_memory = release_free_memory;
}

std::shared_ptr<StatisticsManager> StatisticsManager::create(Options options) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<StatisticsManager>(new StatisticsManager(std::move(options)));
}

ConnectionTrackerPtr StatisticsManager::new_tracker(const Session& session, const std::optional<MatchedRule>& rule,
                                                    OutboundChainPtr chain) const {
  // Snapshots call names() on the chain without a null check, so a missing chain becomes an empty
  // one.
  if (!chain) chain = std::make_shared<OutboundChain>();
  return std::make_shared<ConnectionTracker>(ConnectionId::random_v4(), rule.value_or(MatchedRule{}), session,
                                             std::move(chain), options_.clock());
}

void StatisticsManager::track(ConnectionTrackerPtr tracker, CloseSender close) {
  // Copied beforehand because the tracker is moved away in the call below. Replacing an entry also
  // releases its old sender.
  const ConnectionId id = tracker->id;
  std::lock_guard lock(live_mutex_);
  live_connections_.insert_or_assign(id, Entry{std::move(tracker), std::move(close)});
}

namespace {

// Moves the user bytes the tracker has not reported yet into `table`. The
// swap with zero makes a second move add nothing.
void move_user_bytes(ConnectionTracker& tracker, std::map<std::string, UserTraffic>& table) {
  if (!tracker.has_user) return;
  const std::uint64_t up = tracker.user_upload_pending.exchange(0, std::memory_order_relaxed);
  const std::uint64_t down = tracker.user_download_pending.exchange(0, std::memory_order_relaxed);
  // Leaves before the table lookup, which would otherwise create an empty row for a user who moved
  // nothing.
  if (up == 0 && down == 0) return;
  UserTraffic& traffic = table[*tracker.session.inbound_user];
  traffic.upload += up;
  traffic.download += down;
}

}  // namespace

void StatisticsManager::untrack(ConnectionTracker& tracker) {
  std::lock_guard live(live_mutex_);
  // Comparing the pointer as well as the id keeps an entry that has since replaced this tracker
  // under the same id.
  if (auto it = live_connections_.find(tracker.id);
      it != live_connections_.end() && it->second.tracker.get() == &tracker) {
    live_connections_.erase(it);
  }
  // A connection closed through the control API left the table already;
  // the bytes it counted for its user since the last report still belong
  // to that user, so they are moved in either case.
  std::lock_guard users(user_mutex_);
  move_user_bytes(tracker, user_traffic_);
  // Counted here and not in the close calls, so a connection closed through the API and then
  // untracked counts once.
  ended_since_release_.fetch_add(1, std::memory_order_relaxed);
}

void StatisticsManager::tick_rates() {
  // Swapping with zero reads and resets in one step; a byte counted meanwhile falls into this
  // window or the next, never between them.
  const std::uint64_t up = upload_pending_.exchange(0, std::memory_order_relaxed);
  const std::uint64_t down = download_pending_.exchange(0, std::memory_order_relaxed);
  upload_rate_.store(up, std::memory_order_relaxed);
  download_rate_.store(down, std::memory_order_relaxed);
  const std::uint64_t window = up + down;
  const std::uint64_t ended = ended_since_release_.load(std::memory_order_relaxed);
  // busy_bytes_ does not include the current window yet. After 64 MiB in earlier windows, a window
  // of 1 MiB or more waits and adds to the sum, and the first smaller one releases.
  if (window < kCalmBytes && (busy_bytes_ >= kBusyBytes || ended >= kBusyConnections)) {
    options_.release_memory();
    busy_bytes_ = 0;
    // Subtracts the number read above instead of storing zero, so connections that ended during
    // the release still count toward the next one.
    ended_since_release_.fetch_sub(ended, std::memory_order_relaxed);
  } else {
    // busy_bytes_ is a plain integer, so ticks must not run at the same time as each other.
    busy_bytes_ += window;
  }
}

TrafficRate StatisticsManager::traffic_now() const {
  return {upload_rate_.load(std::memory_order_relaxed), download_rate_.load(std::memory_order_relaxed)};
}

Snapshot StatisticsManager::statistics_snapshot() const {
  Snapshot snapshot;
  // The lock keeps entries in place while they are copied, but bytes go on being counted, so rows
  // and totals need not add up exactly.
  std::lock_guard lock(live_mutex_);
  snapshot.connections.reserve(live_connections_.size());
  for (const auto& [id, entry] : live_connections_) {
    const ConnectionTracker& t = *entry.tracker;
    snapshot.connections.push_back(TrackerInfo{
        .id = t.id,
        .session = t.session,
        .upload = t.upload_total.load(std::memory_order_relaxed),
        .download = t.download_total.load(std::memory_order_relaxed),
        .start = t.start,
        .chains = t.chain->names(),
        .rule = t.rule,
        .rule_payload = t.rule_payload,
    });
  }
  snapshot.download_total = download_total();
  snapshot.upload_total = upload_total();
  snapshot.memory = memory_in_use();
  return snapshot;
}

std::size_t StatisticsManager::connection_count() const {
  std::lock_guard lock(live_mutex_);
  return live_connections_.size();
}

// The caller holds live_mutex_. Bytes the wrapper counts after this point stay pending in the
// tracker until untrack moves them.
void StatisticsManager::close_entry_locked(Entry& entry) {
  entry.close.send();
  std::lock_guard users(user_mutex_);
  move_user_bytes(*entry.tracker, user_traffic_);
}

void StatisticsManager::close_connection(const ConnectionId& id) {
  std::lock_guard lock(live_mutex_);
  auto it = live_connections_.find(id);
  if (it == live_connections_.end()) return;
  close_entry_locked(it->second);
  // Erasing destroys the sender after its request was sent; the receiver still sees the request
  // first.
  live_connections_.erase(it);
}

void StatisticsManager::close_all_connections() {
  std::lock_guard lock(live_mutex_);
  auto table = std::move(live_connections_);
  // A moved-from map has an unspecified content, so it is cleared explicitly.
  live_connections_.clear();
  for (auto& [id, entry] : table) close_entry_locked(entry);
}

std::map<std::string, UserTraffic> StatisticsManager::get_user_stats() {
  std::map<std::string, UserTraffic> result;
  {
    // The two locks are taken one after the other, never together: holding this one while waiting
    // for live_mutex_ could deadlock with untrack.
    std::lock_guard users(user_mutex_);
    result.swap(user_traffic_);
  }
  std::lock_guard live(live_mutex_);
  // Adds what live connections have pending: 30 bytes from ended connections and 5 from a live one
  // give 35. A connection untracked between the two locks is reported by the next call.
  for (const auto& [id, entry] : live_connections_) move_user_bytes(*entry.tracker, result);
  return result;
}

std::uint64_t StatisticsManager::memory_in_use() const { return options_.memory_probe(); }

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vexo::engine::dispatcher
