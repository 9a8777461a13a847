#include "core/records/auto_member_names.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "core/records/proxy_mapping.hpp"

namespace vexo::core::records {

namespace schema = engine::schema;

namespace {

// "m" and the first four bytes of the SHA-256 of `key` in hex.
std::string member_id_of(std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return fmt::format("m{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace

std::optional<std::uint64_t> proxy_port_number(const YamlValue& proxy) {
  const YamlValue* v = proxy.is_mapping() ? proxy.find("port") : nullptr;
  if (v == nullptr || !v->is_scalar() || v->scalar_type() != schema::ScalarType::Int) return std::nullopt;
  return schema::parse_core_unsigned(v->scalar_text());
}

std::string auto_member_port_text(const YamlValue& proxy) {
  auto n = proxy_port_number(proxy);
  return n ? std::to_string(*n) : std::string();
}

std::string auto_member_display(std::string_view server, std::string_view port_text, std::string_view type) {
  return fmt::format("{}:{}|{}", server, port_text, type);
}

std::vector<NamedAutoMember> name_auto_members(std::vector<YamlValue> proxies, const SummarizeProxy& summarize,
                                               RepeatCounter repeats) {
  std::vector<NamedAutoMember> out;
  out.reserve(proxies.size());
  for (YamlValue& proxy : proxies) {
    ProxySummary before = summarize(proxy);
    std::string port = auto_member_port_text(proxy);
    std::string id = member_id_of(fmt::format("{}|{}|{}", before.type, before.server, port));
    unsigned count = ++repeats[id];
    if (count >= 2) id = fmt::format("{}-{}", id, count);
    // Only mappings can carry a name; anything else is passed on as it is.
    if (proxy.is_mapping()) set_proxy_name(proxy, fmt::format("{}{}", kAutoMemberPrefix, id));
    NamedAutoMember member;
    member.display = auto_member_display(before.server, port, before.type);
    member.summary = summarize(proxy);
    member.member_id = std::move(id);
    member.proxy = std::move(proxy);
    out.push_back(std::move(member));
  }
  return out;
}

std::vector<std::string> member_ids_to_proxy_names(std::vector<std::string> ids) {
  for (auto& id : ids) id.insert(0, kAutoMemberPrefix);
  return ids;
}

}  // namespace vexo::core::records
