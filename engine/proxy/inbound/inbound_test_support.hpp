#pragma once
// For the local inbounds' tests (header-only): byte strings (hex() among
// them), an authenticator that asks for nothing, and a shorthand for short client
// deadlines.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/inbound/client_deadlines.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::inbound::test_support {

using Bytes = std::vector<std::uint8_t>;
using engine::test_support::cat;
using engine::test_support::hex;
using engine::test_support::run;
using engine::test_support::text;

class NoAuth final : public Authenticator {
 public:
  bool auth_enabled() const override { return false; }
  std::vector<std::string> list_users() const override { return {}; }
  bool should_skip_auth(const boost::asio::ip::address&) const override { return false; }
  bool authenticate(std::string_view, std::string_view) const override { return false; }
};

// Every client deadline `each` long (milliseconds), the keep-alive idle
// one `idle`.
inline ClientDeadlines short_deadlines(int each, int idle) {
  return ClientDeadlines{std::chrono::milliseconds(each), std::chrono::milliseconds(each),
                         std::chrono::milliseconds(idle), std::chrono::milliseconds(each)};
}

}  // namespace vexo::engine::proxy::inbound::test_support
