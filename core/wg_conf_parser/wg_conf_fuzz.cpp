// libFuzzer target: a WireGuard configuration text read as the share-link
// path reads it, the WireGuard parse and then the AmneziaWG pass over the
// same bytes. Besides crashes it checks that every refusal is InvalidConf,
// that a line-bound one names a line the text has, and that no refusal
// quotes a key-like run (what redaction promises), and that an accepted
// text's keys pass the key check again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/awg_params/awg_params.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core;
using vexo::engine::fuzz_support::check;

void check_refusal(const records::WgError& error, std::uint64_t lines, bool whole_text_allowed) {
  check(error.kind() == records::WgErrorKind::InvalidConf);
  check(!error.text().empty());
  check(error.number() <= lines);
  check(whole_text_allowed || error.number() >= 1);
  check(wg_conf_parser::redact_key_runs(error.text()) == error.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;

  auto info = wg_conf_parser::parse_wg_conf_text(text);
  if (info) {
    check(wg_conf_parser::check_wg_key(info->private_key, 1, "PrivateKey").has_value());
    check(wg_conf_parser::check_wg_key(info->public_key, 1, "PublicKey").has_value());
    check(!info->preshared_key || wg_conf_parser::check_wg_key(*info->preshared_key, 1, "PresharedKey").has_value());
    for (const auto& entry : info->allowed_ips) check(!entry.empty());
    for (const auto& entry : info->dns) check(!entry.empty());
  } else {
    check_refusal(info.error(), lines, true);
  }

  auto awg = awg_params::parse_awg_params(text);
  if (awg) {
    check(!*awg || !(*awg)->empty());
    if (*awg && (*awg)->header_protection_key) {
      check(wg_conf_parser::check_wg_key(*(*awg)->header_protection_key, 1, "HeaderProtectionKey").has_value());
    }
  } else {
    check_refusal(awg.error(), lines, false);
  }
  return 0;
}
