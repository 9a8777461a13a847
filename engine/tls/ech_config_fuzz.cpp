// libFuzzer target: the ECH configuration list walk and the full reader
// over arbitrary bytes. Besides crashes it checks that a walked list's
// reduction is itself a well-formed list that walks again to the same kept
// count with nothing skipped; that a list the reader takes walks whole,
// with one walked entry per configuration read; that each configuration's
// encoded bytes read back, alone in a list, to the same configuration; and
// that the client's choice is one of them, with X25519 and a usable suite.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/tls/ech.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::engine::tls;
  const std::span<const std::uint8_t> bytes(data, size);
  const EchListCheck check = check_ech_config_list(bytes);
  if (!check.checked) {
    if (check.kept != 0 || check.skipped != 0) std::abort();
  } else {
    if (check.reduced.size() > size) std::abort();
    const EchListCheck again = check_ech_config_list(check.reduced);
    if (!again.checked || again.skipped != 0 || again.kept != check.kept || again.reduced != check.reduced)
      std::abort();
  }

  const auto configs = parse_ech_config_list(bytes);
  if (!configs) {
    if (choose_ech_config(bytes)) std::abort();
    return 0;
  }
  if (!check.checked || check.kept + check.skipped != configs->size()) std::abort();
  for (const auto& config : *configs) {
    std::vector<std::uint8_t> alone = {static_cast<std::uint8_t>(config.encoded.size() >> 8),
                                       static_cast<std::uint8_t>(config.encoded.size())};
    alone.insert(alone.end(), config.encoded.begin(), config.encoded.end());
    const auto back = parse_ech_config_list(alone);
    if (!back || back->size() != 1 || back->front() != config) std::abort();
  }
  if (const auto choice = choose_ech_config(bytes)) {
    bool listed = false;
    for (const auto& config : *configs) listed = listed || config == choice->config;
    const bool suite = choice->suite.kdf == 0x0001 && (choice->suite.aead == 0x0001 || choice->suite.aead == 0x0003);
    if (!listed || !suite || choice->config.kem_id != 0x0020 || choice->config.public_name.empty()) std::abort();
  }
  return 0;
}
