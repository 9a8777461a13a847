// The ECH slot of a profile: the GREASE body that makes a hello without a
// real ECH configuration look like one with it, the real offer in its
// place, and the inner hello's supported versions.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "engine/tls13/hello/client_hello.hpp"
#include "engine/tls13/hello/wire.hpp"

namespace vexo::engine::tls13::hello {

namespace {

using namespace wire;

constexpr std::uint16_t kHkdfSha256 = 0x0001;
constexpr std::uint16_t kAes128Gcm = 0x0001;

// Extensions an inner hello refers to in the outer one (one
// ech_outer_extensions list) rather than repeating.
bool referenced_by_inner(std::uint16_t type) {
  switch (type) {
    case ext_type::kStatusRequest:
    case ext_type::kSupportedGroups:
    case ext_type::kSignatureAlgorithms:
    case ext_type::kAlpn:
    case ext_type::kCookie:
    case ext_type::kPskKeyExchangeModes:
    case ext_type::kSignatureAlgorithmsCert:
    case ext_type::kKeyShare:
      return true;
    default:
      return false;
  }
}

bool left_out_of_inner(std::uint16_t type) {
  return type == ext_type::kEcPointFormats || type == ext_type::kExtendedMasterSecret ||
         type == ext_type::kSessionTicket;
}

HelloResult<std::size_t> encoded_size(const HelloExtension& extension, std::size_t extensions_written) {
  auto body = extension_body(extension, extensions_written);
  if (!body) return std::unexpected(std::move(body.error()));
  return 4 + body->size();
}

// Firefox sizes its GREASE payload like a real one: the encoded inner hello
// this spec would give, rounded up to 32, plus the AEAD tag.
HelloResult<std::size_t> estimated_inner_payload(const ClientHelloSpec& spec) {
  std::size_t extensions = 0;
  std::size_t references = 0;
  for (const auto& extension : spec.extensions) {
    const auto type = extension_type(extension);
    if (std::holds_alternative<ext::SupportedVersions>(extension)) {
      if (auto replacement = inner_supported_versions(extension)) {
        auto size = encoded_size(*replacement, extensions);
        if (!size) return size;
        extensions += *size;
      } else {
        ++references;
      }
    } else if (referenced_by_inner(type)) {
      ++references;
    } else if (left_out_of_inner(type)) {
    } else if (type == ext_type::kEncryptedClientHello) {
      extensions += 5;  // the inner marker
    } else {
      auto size = encoded_size(extension, extensions);
      if (!size) return size;
      extensions += *size;
    }
  }
  std::size_t total = 40 + 2 * spec.cipher_suites.size() + spec.compression_methods.size() + extensions;
  if (references > 0) total += 5 + 2 * references;
  return (total + 31) / 32 * 32 + 16;
}

}  // namespace

HelloResult<Bytes> grease_ech_payload(const std::optional<Bytes>& kept, const ClientHelloSpec& spec,
                                      BrowserFingerprint fingerprint, const RandomBytes& random,
                                      const std::optional<std::array<std::uint8_t, 32>>& x25519_enc) {
  // The second hello after a HelloRetryRequest repeats the first one's.
  if (kept) return *kept;

  const bool firefox = fingerprint == BrowserFingerprint::Firefox152;
  std::size_t length = 0;
  if (firefox) {
    auto estimate = estimated_inner_payload(spec);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    length = *estimate;
  } else {
    std::uint8_t r = 0;
    if (!draw(random, {&r, 1})) return random_failed();
    length = 144 + 32 * (r & 3);
  }
  if (length > kU16Max) return general("GREASE ECH payload exceeds 65535 bytes");

  ext::EchOuter grease{kHkdfSha256, kAes128Gcm, 0, Bytes(32), Bytes(length)};
  if (!draw(random, {&grease.config_id, 1})) return random_failed();
  if (x25519_enc && !firefox) {
    grease.enc.assign(x25519_enc->begin(), x25519_enc->end());
  } else if (!draw(random, grease.enc)) {
    return random_failed();
  }
  if (!draw(random, grease.payload)) return random_failed();
  return extension_body(grease, 0);
}

void fill_ech_slot(ClientHelloSpec& spec, Bytes body) {
  for (auto& extension : spec.extensions) {
    auto* raw = std::get_if<ext::Raw>(&extension);
    if (raw && raw->type == ext_type::kEncryptedClientHello) {
      raw->body = std::move(body);
      return;
    }
  }
}

HelloResult<void> set_ech_extension(ClientHelloSpec& spec, ext::EchOuter offer) {
  auto slot = std::find_if(spec.extensions.begin(), spec.extensions.end(), [](const HelloExtension& extension) {
    return extension_type(extension) == ext_type::kEncryptedClientHello;
  });
  if (slot == spec.extensions.end()) {
    return general(
        "the selected uTLS fingerprint has no encrypted_client_hello extension, so it cannot carry an ECH offer");
  }
  *slot = std::move(offer);
  return {};
}

InnerHello ech_inner_hello(const ClientHelloSpec& outer, std::string_view server_name) {
  InnerHello inner;
  for (ClientHelloSpec* spec : {&inner.encoded, &inner.full}) {
    spec->legacy_version = outer.legacy_version;
    spec->cipher_suites = outer.cipher_suites;
    spec->compression_methods = outer.compression_methods;
  }
  std::vector<HelloExtension> referenced;
  std::optional<std::size_t> references_at;  // index of the 0xfd00 list in `encoded` and in `full`
  const auto both = [&](HelloExtension extension) {
    inner.encoded.extensions.push_back(extension);
    inner.full.extensions.push_back(std::move(extension));
  };
  for (const auto& extension : outer.extensions) {
    const auto type = extension_type(extension);
    const auto reference = [&] {
      if (!references_at) {
        references_at = inner.encoded.extensions.size();
        inner.encoded.extensions.push_back(ext::EchOuterExtensions{});
        inner.full.extensions.push_back(ext::Padding{});  // the referenced ones go here
      }
      std::get<ext::EchOuterExtensions>(inner.encoded.extensions[*references_at]).types.push_back(type);
      referenced.push_back(extension);
    };
    if (std::holds_alternative<ext::ServerName>(extension)) {
      if (!server_name.empty()) both(ext::ServerName{Bytes(server_name.begin(), server_name.end())});
    } else if (std::holds_alternative<ext::SupportedVersions>(extension)) {
      if (auto replacement = inner_supported_versions(extension)) {
        both(std::move(*replacement));
      } else {
        reference();
      }
    } else if (type == ext_type::kEncryptedClientHello) {
      both(ext::EchInner{});
    } else if (referenced_by_inner(type)) {
      reference();
    } else if (!left_out_of_inner(type)) {
      both(extension);
    }
  }
  if (references_at) {
    auto at = inner.full.extensions.begin() + static_cast<std::ptrdiff_t>(*references_at);
    at = inner.full.extensions.erase(at);
    inner.full.extensions.insert(at, referenced.begin(), referenced.end());
  }
  return inner;
}

std::size_t ech_inner_padding(std::size_t encoded_size, std::size_t server_name_size,
                              std::uint8_t maximum_name_length) {
  const std::size_t max_name = maximum_name_length == 0 ? 255 : maximum_name_length;
  std::size_t padding = 0;
  if (server_name_size > 0) {
    padding = max_name > server_name_size ? max_name - server_name_size : 0;
  } else {
    padding = max_name + 9;  // the size of a server_name extension with a name of max_name bytes
  }
  const std::size_t total = encoded_size + padding;
  return padding + 31 - ((total + 31) % 32);
}

std::optional<HelloExtension> inner_supported_versions(const HelloExtension& extension) {
  const auto* versions = std::get_if<ext::SupportedVersions>(&extension);
  if (!versions || versions->versions == std::vector<std::uint16_t>{kTls13}) return std::nullopt;
  return ext::SupportedVersions{{kTls13}};
}

}  // namespace vexo::engine::tls13::hello
