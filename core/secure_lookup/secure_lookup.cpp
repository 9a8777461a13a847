/*
 * Resolves many names at once within one time budget and falls back to stored answers for the
 * rest. secure_lookup hands the work to lookup_all, which reads the store, starts one lookup per
 * key plus a budget timer, and takes results as they arrive. Each key ends in exactly one of the
 * doh, udp, store and none counts, so together they equal asked. Answers that came over HTTPS are
 * gathered in `fresh` and written back at the end.
 */
#include "core/secure_lookup/secure_lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "core/doh/arrivals.hpp"
#include "base/log/log.hpp"
#include "core/records/dns_entries.hpp"
#include "core/records/state_dir.hpp"
#include "core/records/url_host.hpp"
#include "core/resolved_hosts/resolved_hosts.hpp"

namespace vexo::core::secure_lookup {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;

namespace {

constexpr log::Logger kSecureLookupLog("vexo_wg_core::secure_lookup");

// The reason for a missing folder is dropped here, since a lookup can go on without a store.
std::optional<fs::path> client_state_dir() {
  auto dir = records::require_client_state_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// The store read on the blocking pool (or inline without one); a failed
// task reads as an empty store.
asio::awaitable<records::StoreFile> load_store(std::optional<asio::any_io_executor> blocking, fs::path dir) {
  // The coroutine reads `dir` through the lambda object, so the lambda stays a named local that
  // outlives the awaited call. A temporary could be gone before the body runs.
  auto read = [dir]() -> asio::awaitable<records::StoreFile> { co_return resolved_hosts::read_resolved_hosts(dir); };
  records::StoreFile store;
  try {
    if (blocking) {
      store = co_await asio::co_spawn(*blocking, read(), asio::use_awaitable);
    } else {
      store = co_await read();
    }
  } catch (const std::exception&) {
    store = {};
  }
  co_return store;
}

asio::awaitable<void> save_fresh(std::optional<asio::any_io_executor> blocking, fs::path dir,
                                 resolved_hosts::FreshAnswers fresh, std::uint64_t now) {
  // Named for the same reason as the reader in load_store: its captures must live until the write
  // has ended.
  auto write = [dir, fresh = std::move(fresh), now]() -> asio::awaitable<void> {
    resolved_hosts::write_resolved_hosts(dir, fresh, {}, now);
    co_return;
  };
  try {
    if (blocking) {
      co_await asio::co_spawn(*blocking, write(), asio::use_awaitable);
    } else {
      co_await write();
    }
  } catch (const std::exception&) {
    // The store only loses this round's answers.
  }
}

// Host-name keys in order, each once.
std::vector<std::string> host_keys(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto key = records::lookup_host_name(name);
    // A text that gives no key is skipped, and the insert fails for a key seen before, so the
    // first occurrence sets the position.
    if (!key || !seen.insert(*key).second) continue;
    keys.push_back(std::move(*key));
  }
  return keys;
}

asio::awaitable<SecureLookupResult> lookup_all(std::vector<std::string> names, bool want_v6,
                                               std::vector<std::string> servers, std::chrono::nanoseconds budget,
                                               SecureLookupSeams seams) {
  SecureLookupResult result;
  const auto plain = plain_servers_of(servers);
  const auto keys = host_keys(names);
  result.asked = keys.size();
  if (!seams.prober) seams.prober = budget_prober(budget);
  if (!seams.sleep) seams.sleep = steady_sleep();
  const auto state_dir = seams.state_dir ? seams.state_dir() : client_state_dir();

  records::StoreFile store;
  // Awaited before the budget timer starts, so a slow read does not shorten the time the names
  // get.
  if (state_dir) store = co_await load_store(seams.blocking, *state_dir);

  resolved_hosts::FreshAnswers fresh;
  std::vector<std::string> unresolved;
  if (!keys.empty()) {
    // Each slot is shared between one lookup, which fills it, and this function, which reads it
    // once the budget is spent. The slots have no lock, so the two must not run at the same time.
    std::vector<PartialSlot> partials;
    std::vector<bool> finished(keys.size(), false);
    // One past the last index, so it cannot clash with a name: three keys use tags 0 to 2 and the
    // timer uses 3.
    const std::size_t deadline_tag = keys.size();
    doh::Arrivals<std::optional<SecureAnswer>> arrivals(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      partials.push_back(std::make_shared<PartialAnswer>());
      arrivals.start(i,
                     [key = keys[i], want_v6, plain, prober = seams.prober, partial = partials[i],
                      sleep = seams.sleep]() -> asio::awaitable<std::optional<SecureAnswer>> {
                       co_return co_await lookup_one_name(key, want_v6, plain, prober, partial, kUdpFallbackDelay,
                                                          sleep);
                     });
    }
    arrivals.start(deadline_tag, [sleep = seams.sleep, budget]() -> asio::awaitable<std::optional<SecureAnswer>> {
      co_await sleep(budget);
      // The empty value means nothing here; the loop knows the timer by its tag and leaves before
      // looking at the value.
      co_return std::nullopt;
    });

    std::size_t done = 0;
    while (done < keys.size()) {
      auto arrival = co_await arrivals.next();
      if (!arrival || arrival->tag == deadline_tag) break;
      const std::size_t i = arrival->tag;
      finished[i] = true;
      ++done;
      auto& answer = *arrival->value;
      // The lookup ended by itself without addresses, so the store is asked for this key later.
      if (!answer) {
        unresolved.push_back(keys[i]);
        continue;
      }
      if (answer->udp) {
        ++result.udp;
      } else {
        ++result.doh;
        // Copied before the move below empties the list. UDP answers never enter `fresh`, which
        // keeps them out of the store.
        fresh[keys[i]] = answer->addresses;
      }
      result.addresses[keys[i]] = std::move(answer->addresses);
    }
    // The budget is spent: a name still running keeps its held IPv6 answer.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (finished[i]) continue;
      // A held answer came over DNS over HTTPS, so it is counted and stored as such. Example: of
      // three names, one answered over HTTPS, one over UDP and one holds IPv6 when time runs out;
      // that gives doh 2, udp 1, and two names to write.
      if (partials[i]->addresses && !partials[i]->addresses->empty()) {
        ++result.doh;
        fresh[keys[i]] = *partials[i]->addresses;
        result.addresses[keys[i]] = *partials[i]->addresses;
      } else {
        unresolved.push_back(keys[i]);
      }
    }
  }

  for (const auto& key : unresolved) {
    // `store` is the copy read at the start, so this needs no further file access. It is empty
    // when there was no folder or the read failed, and the key then counts as none.
    if (auto stored = resolved_hosts::stored_answer_for(store, key, want_v6)) {
      ++result.store;
      result.addresses[key] = std::move(*stored);
    } else {
      ++result.none;
    }
  }

  // With nothing fresh the store is left untouched, so a round without HTTPS answers does not
  // rewrite it.
  if (!fresh.empty() && state_dir) {
    const std::uint64_t now = seams.now_seconds ? seams.now_seconds() : resolved_hosts::unix_seconds();
    co_await save_fresh(seams.blocking, *state_dir, std::move(fresh), now);
  }

  kSecureLookupLog.debug("secure lookup finished", {{"asked", static_cast<std::uint64_t>(result.asked)},
                                                    {"doh", static_cast<std::uint64_t>(result.doh)},
                                                    {"udp", static_cast<std::uint64_t>(result.udp)},
                                                    {"store", static_cast<std::uint64_t>(result.store)},
                                                    {"none", static_cast<std::uint64_t>(result.none)}});
  co_return result;
}

}  // namespace

std::vector<udp::endpoint> plain_servers_of(std::span<const std::string> entries) {
  std::vector<udp::endpoint> out;
  // The parsing, the default port and the removal of duplicates happen in this call; the loop only
  // turns each entry into an Asio endpoint, in the same order.
  for (const auto& server : records::dns_entries_to_socket_addresses(entries)) {
    Address address;
    if (server.ip.v6) {
      address = asio::ip::address_v6(server.ip.bytes);
    } else {
      address = asio::ip::address_v4(server.ip.v4());
    }
    out.emplace_back(address, server.port);
  }
  return out;
}

asio::awaitable<SecureLookupResult> secure_lookup(std::vector<std::string> names, bool want_v6,
                                                  std::vector<std::string> servers, std::chrono::nanoseconds budget,
                                                  SecureLookupSeams seams) {
  const auto executor = co_await asio::this_coro::executor;
  // An awaitable starts only when it is awaited, so this line runs nothing yet. lookup_all begins
  // inside on_strand_of, and the executor it passes to its arrivals is the one it is run on there.
  auto work = lookup_all(std::move(names), want_v6, std::move(servers), budget, std::move(seams));
  co_return co_await doh::on_strand_of(executor, std::move(work));
}

}  // namespace vexo::core::secure_lookup
