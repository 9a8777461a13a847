#pragma once
// Address to the name that recently resolved to it: at most `capacity`
// entries, least recently used evicted first, each forgotten `lifetime`
// after it was stored. Sans-I/O: the caller passes the time. Not locked.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "engine/session/session.hpp"

namespace vexo::engine::dns {

class ReverseTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::chrono::seconds kLifetime{3};

  explicit ReverseTable(std::size_t capacity = kCapacity, Clock::duration lifetime = kLifetime);
  ~ReverseTable();
  ReverseTable(ReverseTable&&) noexcept;
  ReverseTable& operator=(ReverseTable&&) noexcept;

  // Replaces an entry for the address.
  void insert(const session::IpAddr& address, std::string name, Clock::time_point now);
  std::optional<std::string> lookup(const session::IpAddr& address, Clock::time_point now);
  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexo::engine::dns
