// The API functions that exist so far (see api_impl.hpp).

#include "core/bridge/api_impl.hpp"

#include <algorithm>
#include <limits>

#include "core/auto_group/auto_yaml.hpp"
#include "core/auto_group/blocking.hpp"
#include "core/auto_group/state_files.hpp"
#include "core/bridge/call_executor.hpp"
#include "core/bridge/handle_registry.hpp"

namespace vexo::bridge::api {

namespace autogroup = core::auto_group;

namespace {

// The state files' locks and retries wait on the worker pool.
// Callers name the work first: GCC 12 may destroy a temporary of a
// co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(F work) {
  // The work is moved in and owns what it captured, so it does not lean on the caller's locals
  // while a pool thread runs it.
  return autogroup::run_blocking(call_executor().pool().get_executor(), std::move(work));
}

// Takes the pairs by value so that both strings can be moved out. Order and duplicates are kept as
// given.
std::vector<autogroup::NamedMember> named_members(std::vector<TextPair> pairs) {
  std::vector<autogroup::NamedMember> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.emplace_back(std::move(p.first), std::move(p.second));
  return out;
}

// Flattens the map of measurements into a list: the map's key becomes the first field of each
// record.
KeyMemory to_api(const autogroup::KeyMemory& memory) {
  KeyMemory out;
  out.only_marked = memory.only_marked;
  out.marked = memory.marked;
  for (const auto& [member, m] : memory.measured) {
    out.measured.push_back({member, m.ping_ms, m.ping_at_ms, m.speed_bps, m.speed_at_ms});
  }
  return out;
}

}  // namespace

// The result type has no room for an error, so a config without usable members can show itself
// just as an empty list.
std::vector<AutoBalancerMember> Impl<id::auto_balancer_members>::call(std::string config) {
  std::vector<AutoBalancerMember> out;
  for (auto& m : autogroup::auto_balancer_members(config)) {
    out.push_back(
        {std::move(m.member_id), std::move(m.endpoint), std::move(m.type), std::move(m.display), std::move(m.config)});
  }
  return out;
}

// An absent result travels as an empty optional, not as an error.
boost::asio::awaitable<std::optional<std::string>> Impl<id::auto_last_good>::call(std::string key) {
  auto work = [key = std::move(key)] { return autogroup::load_last_good(key); };
  co_return co_await on_pool(std::move(work));
}

boost::asio::awaitable<ApiResult<KeyMemory, WgError>> Impl<id::auto_memory_load>::call(std::string key) {
  auto work = [key = std::move(key)] { return autogroup::load_auto_memory(key); };
  auto memory = co_await on_pool(std::move(work));
  // A failed load is passed on as the error. Conversion to the wire's type waits until the pool's
  // work is done.
  if (!memory) co_return std::unexpected(std::move(memory.error()));
  co_return to_api(*memory);
}

// The list names what to keep, not what to drop: an empty list forgets every key.
boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::auto_memory_prune>::call(std::vector<KeyMembers> keys) {
  autogroup::KeepList keep;
  // A key given twice adds up instead of replacing: a with x, then a with y, keeps both x and y.
  // The key is moved but the members are copied.
  for (auto& k : keys) keep[std::move(k.key)].insert(k.members.begin(), k.members.end());
  auto work = [keep = std::move(keep)] { return autogroup::prune_auto_memory(keep); };
  co_return co_await on_pool(std::move(work));
}

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::auto_memory_record_pings>::call(
    std::string key, std::vector<PingSample> samples) {
  std::vector<autogroup::PingSample> converted;
  for (auto& s : samples) {
    // The wire's delay is unsigned and the memory's is signed, so large values are capped:
    // 3000000000 becomes 2147483647 instead of turning negative, while 120 stays 120.
    auto delay = static_cast<std::int32_t>(
        std::min<std::uint32_t>(s.delay_ms, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    converted.push_back({std::move(s.member), delay, s.at_ms});
  }
  auto work = [key = std::move(key), converted = std::move(converted)] {
    return autogroup::record_auto_pings(key, converted);
  };
  co_return co_await on_pool(std::move(work));
}

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::auto_memory_set_marks>::call(
    std::string key, bool only_marked, std::vector<std::string> marked) {
  // The closure owns the key and the marks, since it runs on another thread.
  auto work = [key = std::move(key), only_marked, marked = std::move(marked)] {
    return autogroup::set_auto_marks(key, only_marked, marked);
  };
  co_return co_await on_pool(std::move(work));
}

boost::asio::awaitable<bool> Impl<id::auto_set_only>::call(std::string key,
                                                           std::optional<std::vector<std::string>> members) {
  // Runs directly on the thread that resumes the coroutine, without the pool. An absent list and
  // an empty one reach set_auto_only as different values.
  co_return autogroup::set_auto_only(key, members);
}

// An absent filter is handed on as such and is not turned into an empty list, which would be a
// different request.
ApiResult<std::string, WgError> Impl<id::build_auto_group_yaml>::call(std::string key, std::vector<TextPair> members,
                                                                      std::optional<std::vector<std::string>> filter) {
  return autogroup::build_auto_group_yaml(key, named_members(std::move(members)), filter);
}

// Unlike build_auto_group_yaml, this takes the members as one config text, so there are no pairs
// to convert.
ApiResult<std::string, WgError> Impl<id::build_balancer_auto_yaml>::call(std::string key, std::string config,
                                                                         std::optional<std::vector<std::string>> only) {
  return autogroup::build_balancer_auto_yaml(key, config, only);
}

boost::asio::awaitable<ApiResult<std::string, WgError>> Impl<id::build_one_server_group_yaml>::call(std::string key,
                                                                                                    TextPair member) {
  // The braces build the named member in place from the pair. Nothing is awaited, so the YAML is
  // built before the coroutine first gives up its thread.
  co_return autogroup::build_one_server_group_yaml(key, {std::move(member.first), std::move(member.second)});
}

// The answer is a bare number, so text that does not parse counts as 0 and cannot be told from an
// empty list.
std::uint64_t Impl<id::count_proxies_in_yaml>::call(std::string yaml) { return autogroup::count_proxies_in_yaml(yaml); }

// No key has a memory yet: not marked-only, nothing marked or measured.
KeyMemory Impl<id::auto_memory_default>::call() { return KeyMemory{}; }


}  // namespace vexo::bridge::api
