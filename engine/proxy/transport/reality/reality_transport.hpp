#pragma once
// The REALITY layer of a VLESS outbound: in place of the TLS layer, our
// TLS 1.3 client with a browser hello whose session id proves the client
// to the REALITY server (engine/tls13/reality), and the check that the
// server answered as that server and not as the camouflage site.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::proxy::transport {

// The certificate check of a camouflage site that answers as itself, made
// once per options object on first use and shared by its copies.
struct RealityProvider;

struct RealityOptions {
  std::string server_name;
  std::vector<std::uint8_t> short_id;                      // at most 8 bytes, checked per connection
  std::optional<std::vector<std::uint8_t>> pq_verify_key;  // ML-DSA-65
  std::array<std::uint8_t, 32> public_key{};
  std::shared_ptr<RealityProvider> provider;
  std::optional<BrowserFingerprint> fingerprint;
  // The anchors of the ordinary check; none means the system store.
  tls::TrustedRootsPtr roots;
};
using RealityOptionsPtr = std::shared_ptr<const RealityOptions>;

RealityOptionsPtr build_reality_options(std::string server_name, const std::array<std::uint8_t, 32>& public_key,
                                        std::vector<std::uint8_t> short_id,
                                        std::optional<std::vector<std::uint8_t>> pq_verify_key);
// A copy with `fingerprint`; the provider stays shared.
RealityOptionsPtr set_reality_fingerprint(const RealityOptionsPtr& options,
                                          std::optional<BrowserFingerprint> fingerprint);

// Never fails: option problems (a short id over 8 bytes, a bad server
// name) surface at each connection.
StreamTransportPtr make_reality_transport(RealityOptionsPtr options);

// The ALPN list every REALITY hello offers.
const std::vector<std::string>& reality_alpn();

}  // namespace vexo::engine::proxy::transport
