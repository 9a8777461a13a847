/*
 * Builds a password map, a name list and a list of exempt networks once in the constructor; the
 * const queries afterwards only read them. Credentials are looked up by name and then compared,
 * while addresses are reduced to one form and tested against each network.
 */
#include "engine/proxy/inbound/authenticator.hpp"

#include <openssl/crypto.h>

#include <algorithm>


namespace vexo::engine::proxy::inbound {

namespace asio = boost::asio;

namespace {

asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  const unsigned full = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + full, b.begin())) return false;
  const unsigned rest = prefix % 8;
  // Also keeps the index below in range: a /32 gives full = 4, one past the last IPv4 byte.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

// Compares in constant time for equal lengths, so a client cannot time its
// way through a password.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PlainAuthenticator::PlainAuthenticator(std::span<const session::Credential> users,
                                       std::span<const session::IpNetwork> skip_prefixes) {
  for (const auto& user : users) {
    // The insertion flag is true only for a new name, so a repeated user replaces the password but
    // is listed once, at its first position.
    if (passwords_.insert_or_assign(user.name, user.password).second) names_.push_back(user.name);
  }
  for (const auto& net : skip_prefixes) {
    if (net.v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy(net.octets.begin(), net.octets.end(), b.begin());
      skip_.push_back({asio::ip::address_v6(b), net.prefix});
    } else {
      asio::ip::address_v4::bytes_type b;
      // An IPv4 network uses only the first four octets.
      std::copy_n(net.octets.begin(), 4, b.begin());
      skip_.push_back({asio::ip::address_v4(b), net.prefix});
    }
  }
}

PlainAuthenticator::~PlainAuthenticator() = default;

bool PlainAuthenticator::authenticate(std::string_view user, std::string_view password) const {
  const auto it = passwords_.find(std::string(user));
  return it != passwords_.end() && same_secret(it->second, password);
}

std::vector<std::string> PlainAuthenticator::list_users() const { return names_; }

bool PlainAuthenticator::should_skip_auth(const asio::ip::address& ip) const {
  const auto addr = unmapped(ip);
  return std::ranges::any_of(skip_, [&](const Network& net) {
    // The families must agree before the conversions below, since to_v4() and to_v6() throw on an
    // address of the other family.
    if (net.base.is_v4() != addr.is_v4()) return false;
    if (addr.is_v4()) return prefix_equal(net.base.to_v4().to_bytes(), addr.to_v4().to_bytes(), net.prefix);
    return prefix_equal(net.base.to_v6().to_bytes(), addr.to_v6().to_bytes(), net.prefix);
  });
}

}  // namespace vexo::engine::proxy::inbound
