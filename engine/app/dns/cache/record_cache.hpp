#pragma once
// The resolver's answer cache: records keyed by question (owner name, type,
// class), at most `capacity` entries; an entry lives for the smallest TTL
// of its records, kept within 1 to 60 seconds. Sans-I/O: the caller passes
// the time. Not locked; the resolver holds it behind its own lock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/dns/dns_message.hpp"

namespace vexo::engine::dns {

class RecordCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::chrono::seconds kMinTtl{1};
  static constexpr std::chrono::seconds kMaxTtl{60};

  explicit RecordCache(std::size_t capacity = kCapacity);
  ~RecordCache();
  RecordCache(RecordCache&&) noexcept;
  RecordCache& operator=(RecordCache&&) noexcept;

  // Stores the records of `answers` that lie on the question's CNAME chain
  // (the question's name, then each CNAME target in turn), one entry per
  // owner name, type and class. Records for other names are not stored: an
  // answer for one name must not plant addresses for another.
  void store_answer(const DnsQuestion& question, std::span<const DnsRecord> answers, Clock::time_point now);

  // The records of `question`, following CNAME entries (at most 9
  // lookups; a name without an entry of the asked type is looked up as an
  // alias, under CNAME). For A and AAAA at least one record of the asked
  // type must be found, else none. TTLs come out as the time the entry has
  // left, at least 1 second.
  std::optional<std::vector<DnsRecord>> cached_records(const DnsQuestion& question, Clock::time_point now);

  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexo::engine::dns
