#pragma once
// Session tickets of the standard QUIC hello, kept in memory per server
// (its TLS server name and port) by whoever dials it: a later connection
// resumes with the newest ticket and, when asked to, sends 0-RTT under the
// transport parameters the server gave on the connection the ticket came
// from (RFC 9000, section 7.4.1). A ticket is taken, not read: a TLS 1.3
// ticket is meant for one resumption, and the resumed connection brings
// new ones.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexo::engine::quic {

struct QuicTicket {
  std::vector<std::uint8_t> tls_session;       // the TLS library's resumption data
  std::vector<std::uint8_t> transport_params;  // the server's, in ngtcp2's EncryptedExtensions encoding
};

class QuicTicketStore {
 public:
  // Tickets kept per server; older ones give way.
  static constexpr std::size_t kPerServer = 4;

  static std::string key_of(const std::string& server_name, std::uint16_t port) {
    return server_name + ":" + std::to_string(port);
  }

  std::optional<QuicTicket> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = tickets_.find(key);
    if (it == tickets_.end() || it->second.empty()) return std::nullopt;
    QuicTicket out = std::move(it->second.back());
    it->second.pop_back();
    return out;
  }

  void put(const std::string& key, QuicTicket ticket) {
    std::lock_guard lock(mutex_);
    auto& kept = tickets_[key];
    kept.push_back(std::move(ticket));
    while (kept.size() > kPerServer) kept.pop_front();
  }

  std::size_t count(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = tickets_.find(key);
    return it == tickets_.end() ? 0 : it->second.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<QuicTicket>> tickets_;
};

}  // namespace vexo::engine::quic
