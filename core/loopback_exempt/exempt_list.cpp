#include "core/loopback_exempt/exempt_list.hpp"

#include <fmt/format.h>

#include "core/records/windows_support.hpp"
#include "platform/loopback_exemptions.hpp"

namespace vexo::core::loopback_exempt {
namespace {

std::string isolation_call_error(std::string_view call, std::uint32_t code) {
  std::string text = fmt::format("{}: error {}", call, code);
  if (code == platform::kErrorAccessDenied) text += " (needs administrator rights)";
  return text;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> get_loopback_exempt_sids() {
  const auto ids = platform::security_ids();
  auto sids = platform::loopback_exemptions()->read();
  if (!sids) return std::unexpected(isolation_call_error("NetworkIsolationGetAppContainerConfig", sids.error()));
  std::vector<std::string> texts;
  texts.reserve(sids->size());
  for (const auto& sid : *sids) {
    auto text = records::sid_to_string(*ids, sid.handle());
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(*std::move(text));
  }
  return texts;
}

std::expected<void, std::string> set_loopback_exempt_sids(std::span<const std::string> sids) {
  auto owned = records::sids_from_texts(sids, platform::security_ids());
  if (!owned) return std::unexpected(std::move(owned.error()));
  std::vector<platform::SidHandle> handles;
  handles.reserve(owned->size());
  for (const auto& sid : *owned) handles.push_back(sid.handle());
  auto replaced = platform::loopback_exemptions()->replace(handles);
  if (!replaced)
    return std::unexpected(isolation_call_error("NetworkIsolationSetAppContainerConfig", replaced.error()));
  return {};
}

}  // namespace vexo::core::loopback_exempt
