#pragma once
// Authenticator: the engine's check of inbound clients' credentials, shared
// by the SOCKS5, HTTP and mixed inbounds. The engine builds one from the
// configured users and exempt prefixes; the inbounds only ask it.

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string_view>

namespace vexo::engine::proxy::inbound {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when inbound authentication is configured.
  virtual bool auth_enabled() const = 0;
  // True when `ip` lies in an exempt prefix and needs no credentials.
  virtual bool auth_exempt(const boost::asio::ip::address& ip) const = 0;
  // True when the pair is a configured user. The bytes are passed on as the
  // client sent them, UTF-8 or not.
  virtual bool authenticate(std::string_view user, std::string_view password) const = 0;
};

using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

}  // namespace vexo::engine::proxy::inbound
