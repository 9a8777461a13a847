// Changes to a built hello: the Chromium shuffle, extensions the TLS layer
// adds before the trailing GREASE, and the second hello after a
// HelloRetryRequest.

#include <algorithm>
#include <limits>

#include "base/encoding/byte_order.hpp"
#include "engine/tls13/hello/client_hello.hpp"
#include "engine/tls13/hello/wire.hpp"

namespace vexo::engine::tls13::hello {

namespace {

using namespace wire;

bool stays_in_place(const HelloExtension& extension) {
  return std::holds_alternative<ext::Grease>(extension) || std::holds_alternative<ext::Padding>(extension);
}

// A uniform draw in [0, bound): a value at or above the last whole multiple
// of `bound` is drawn again, since the modulo would favour low results.
HelloResult<std::size_t> uniform_below(const RandomBytes& random, std::uint64_t bound) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t zone = kMax - kMax % bound;
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    if (!draw(random, bytes)) return random_failed();
    const auto v = encoding::load_be<std::uint64_t>(bytes.data());
    if (v < zone) return static_cast<std::size_t>(v % bound);
  }
}

}  // namespace

HelloResult<void> shuffle_extensions(std::vector<HelloExtension>& extensions, const RandomBytes& random) {
  for (std::size_t i = extensions.size(); i-- > 1;) {
    auto j = uniform_below(random, i + 1);
    if (!j) return std::unexpected(std::move(j.error()));
    // A round that touches GREASE or padding moves nothing: they keep
    // their places.
    if (stays_in_place(extensions[i]) || stays_in_place(extensions[*j])) continue;
    std::swap(extensions[i], extensions[*j]);
  }
  return {};
}

void insert_before_last_grease(ClientHelloSpec& spec, HelloExtension extension) {
  auto& list = spec.extensions;
  auto last = std::find_if(list.rbegin(), list.rend(),
                           [](const HelloExtension& e) { return std::holds_alternative<ext::Grease>(e); });
  // rbegin-based: base() points just past the GREASE extension.
  auto at = last == list.rend() ? list.end() : std::prev(last.base());
  list.insert(at, std::move(extension));
}

HelloResult<ClientHelloSpec> retry_hello_spec(const ClientHelloSpec& first, KeyShareEntry share,
                                              const std::optional<Bytes>& cookie) {
  if (cookie && cookie->size() > kU16Max) return general("HRR cookie exceeds 65535 bytes");
  ClientHelloSpec second = first;
  // Every profile has a key share; a spec without one has nothing to replace.
  for (auto& extension : second.extensions) {
    if (auto* key_share = std::get_if<ext::KeyShare>(&extension)) {
      key_share->entries = {std::move(share)};
      break;
    }
  }
  if (cookie) {
    Bytes body;
    body.reserve(2 + cookie->size());
    put_u16(body, cookie->size());
    put_bytes(body, *cookie);
    insert_before_last_grease(second, ext::Raw{ext_type::kCookie, std::move(body)});
  }
  return second;
}

}  // namespace vexo::engine::tls13::hello
