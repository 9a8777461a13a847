#pragma once
// Authenticator: the engine's check of inbound clients' credentials, shared
// by the SOCKS5, HTTP and mixed inbounds. The engine builds one from the
// configured users ("authentication") and exempt networks
// ("skip-auth-prefixes"); the inbounds only ask it.

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/session/credential.hpp"
#include "engine/session/ip_network.hpp"

namespace vexo::engine::proxy::inbound {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when the pair is a configured user. The bytes are passed on as the
  // client sent them, UTF-8 or not.
  virtual bool authenticate(std::string_view user, std::string_view password) const = 0;
  // The configured user names.
  virtual std::vector<std::string> list_users() const = 0;
  // True when inbound authentication is configured.
  virtual bool auth_enabled() const = 0;
  // True when `ip` lies in an exempt network and needs no credentials.
  virtual bool should_skip_auth(const boost::asio::ip::address& ip) const = 0;
};

using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// The engine's authenticator over the configured users and networks. A user
// configured twice keeps the later password. An IPv6 address that maps an
// IPv4 address is tested as that IPv4 address.
class PlainAuthenticator final : public Authenticator {
 public:
  PlainAuthenticator(std::span<const session::Credential> users, std::span<const session::IpNetwork> skip_prefixes);
  ~PlainAuthenticator() override;

  bool authenticate(std::string_view user, std::string_view password) const override;
  std::vector<std::string> list_users() const override;
  bool auth_enabled() const override { return !names_.empty(); }
  bool should_skip_auth(const boost::asio::ip::address& ip) const override;

 private:
  struct Network {
    boost::asio::ip::address base;
    unsigned prefix;
  };
  std::unordered_map<std::string, std::string> passwords_;
  std::vector<std::string> names_;
  std::vector<Network> skip_;
};

}  // namespace vexo::engine::proxy::inbound
