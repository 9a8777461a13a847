#include "engine/proxy/tun/device_id.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/encoding/uuid.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::tun {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view view(boost::urls::string_view text) { return {text.data(), text.size()}; }

}  // namespace

std::optional<std::string_view> packet_bridge_key(std::string_view device_id) {
  if (!device_id.starts_with(kPacketBridgePrefix)) return std::nullopt;
  return device_id.substr(kPacketBridgePrefix.size());
}

std::expected<AdapterTarget, EngineError> parse_device_id(std::string_view device_id) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(device_id.data(), device_id.size()));
  // Not an absolute URL: the text is the adapter's name.
  if (!parsed) return AdapterTarget{std::string(device_id), std::nullopt};
  const boost::urls::url_view& url = *parsed;
  const std::string_view scheme = view(url.scheme());
  const bool fd = equals_ignoring_case(scheme, "fd");
  const bool dev = equals_ignoring_case(scheme, "dev");
  if (!fd && !dev) return std::unexpected(EngineError::InvalidConfig(fmt::format("invalid device id: {}", device_id)));

  // The host as written (an opaque host of a non-web URL keeps its escapes).
  const std::string_view host = url.has_authority() ? view(url.encoded_host()) : std::string_view();
  if (host.empty()) {
    return std::unexpected(EngineError::InvalidConfig(
        fmt::format("tun device id {} names no {}", device_id, fd ? "descriptor" : "adapter")));
  }
  if (fd) {
    auto number = schema::parse_decimal_unsigned(host, UINT32_MAX);
    if (!number) return std::unexpected(EngineError::InvalidConfig("tun fd " + number.error().message));
    return std::unexpected(
        EngineError::InvalidConfig(fmt::format("tun fd({}) is only supported on Unix-like systems", *number)));
  }
  AdapterTarget target{std::string(host), std::nullopt};
  for (const auto& param : url.params()) {
    if (param.key != "guid") continue;
    auto uuid = encoding::parse_uuid(param.value);
    if (!uuid) {
      return std::unexpected(
          EngineError::InvalidConfig(fmt::format("invalid guid: {} is not a UUID in text form", param.value)));
    }
    target.guid = uuid->bytes;
    break;
  }
  return target;
}

Guid uuid_v5(const Guid& namespace_id, std::string_view name) {
  std::string input(namespace_id.begin(), namespace_id.end());
  input.append(name);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  Guid out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x50);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

Guid adapter_guid(const AdapterTarget& target) {
  return target.guid ? *target.guid : uuid_v5(kDnsNamespace, target.name);
}

}  // namespace vexo::engine::proxy::tun
