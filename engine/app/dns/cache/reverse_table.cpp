#include "engine/app/dns/cache/reverse_table.hpp"

#include "engine/app/dns/cache/lru_map.hpp"

namespace vexo::engine::dns {

struct ReverseTable::State {
  struct Entry {
    std::string name;
    Clock::time_point stored;
  };
  State(std::size_t capacity, Clock::duration lifetime) : entries(capacity), lifetime(lifetime) {}
  LruMap<session::IpAddr, Entry> entries;
  Clock::duration lifetime;
};

ReverseTable::ReverseTable(std::size_t capacity, Clock::duration lifetime)
    : state_(std::make_unique<State>(capacity, lifetime)) {}
ReverseTable::~ReverseTable() = default;
ReverseTable::ReverseTable(ReverseTable&&) noexcept = default;
ReverseTable& ReverseTable::operator=(ReverseTable&&) noexcept = default;

void ReverseTable::insert(const session::IpAddr& address, std::string name, Clock::time_point now) {
  state_->entries.insert_or_assign(address, State::Entry{std::move(name), now});
}

std::optional<std::string> ReverseTable::lookup(const session::IpAddr& address, Clock::time_point now) {
  const State::Entry* entry = state_->entries.find(address);
  if (entry == nullptr) return std::nullopt;
  if (now - entry->stored >= state_->lifetime) {
    state_->entries.erase(address);
    return std::nullopt;
  }
  return entry->name;
}

std::size_t ReverseTable::size() const { return state_->entries.size(); }

}  // namespace vexo::engine::dns
