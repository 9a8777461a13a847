// libFuzzer target: the readers of the tunnel answer's X-CSTP and X-DTLS
// headers. The input is header lines ("name: value", one per line); its
// first byte picks the DTLS offer. Besides crashes it checks the bounds the
// tunnel relies on: a configuration's networks are IPv4 with their host
// bits clear, its MTU and timers end up within their limits, and a usable
// DTLS answer has a port, an id of 16 to 32 bytes and timers of 10 s to a
// day.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/proxy/openconnect/zavira.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {
using namespace vexo::engine::proxy::openconnect;
using vexo::engine::fuzz_support::check;

ZaviraHeaders fuzz_header_lines(std::string_view text) {
  ZaviraHeaders out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < 256) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(pos, end - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) out.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    pos = end + 1;
  }
  return out;
}

bool fuzz_timer_ok(const std::optional<Seconds>& t, Seconds low) { return !t || (*t >= low && *t <= Seconds(86400)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto headers = fuzz_header_lines(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (const auto config = parse_zavira_config(headers)) {
    for (const auto* list : {&config->split_include, &config->split_exclude}) {
      for (const auto& network : *list) {
        check(!network.v6 && network.prefix <= 32);
        const std::uint32_t value = (std::uint32_t{network.octets[0]} << 24) | (network.octets[1] << 16) |
                                    (network.octets[2] << 8) | network.octets[3];
        const std::uint32_t host = network.prefix == 32 ? 0 : (~std::uint32_t{0} >> network.prefix);
        check((value & host) == 0);
      }
    }
    const auto applied = apply_gateway_mtu(*config);
    check(applied.mtu >= 576 && applied.mtu <= 1500);
    check(fuzz_timer_ok(applied.dpd, Seconds(1)) && fuzz_timer_ok(applied.keepalive, Seconds(1)) &&
          fuzz_timer_ok(applied.rekey_time, Seconds(1)));
  }
  DtlsOffer offer;
  switch (data[0] % 3) {
    case 0:
      offer.cipher_choice = DtlsCipherDefault{};
      break;
    case 1:
      offer.cipher_choice = DtlsCipherOff{};
      break;
    default:
      offer.cipher_choice = DtlsCipherCustom{{"AES128-SHA", "PSK-NEGOTIATE"}};
      break;
  }
  const auto verdict = parse_dtls_answer("fuzz", headers, offer);
  if (const auto* answer = std::get_if<DtlsAnswer>(&verdict)) {
    check(answer->port != 0);
    check(!answer->mtu || *answer->mtu != 0);
    check(fuzz_timer_ok(answer->dpd, Seconds(10)) && fuzz_timer_ok(answer->keepalive, Seconds(10)) &&
          fuzz_timer_ok(answer->rekey_time, Seconds(10)));
    const auto& id = std::holds_alternative<DtlsModePsk>(answer->mode)
                         ? std::get<DtlsModePsk>(answer->mode).app_id
                         : std::get<DtlsModeResume>(answer->mode).session_id;
    check(id.size() >= 16 && id.size() <= 32);
    if (const auto* resume = std::get_if<DtlsModeResume>(&answer->mode)) check(resume->suite != nullptr);
  }
  if (const auto* not_offered = std::get_if<DtlsSuiteNotOffered>(&verdict)) check(not_offered->suite.size() <= 64);
  return 0;
}
