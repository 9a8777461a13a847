// libFuzzer target: the installer signature reader over hostile bytes taken
// as a whole PE file: the header and security directory walk, the
// WIN_CERTIFICATE and DER length step, and the CMS decode. Besides crashes
// it checks that a found table lies within the file and within its limit,
// and that the element found lies within the table.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/installer_signature.hpp"

namespace {

void signature_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = vexo::platform;
  const std::span<const std::uint8_t> bytes(data, size);
  const p::MemoryBytes file(bytes);
  if (const auto directory = p::security_directory(file)) {
    signature_check(directory->offset > 0 && directory->size > 8 && directory->size <= p::kMaxCertificateTable);
    signature_check(std::uint64_t{directory->offset} + directory->size <= size);
  }
  if (const auto window = p::certificate_window(file)) {
    if (const auto element = p::signed_data_element(*window)) {
      signature_check(!element->empty() && element->size() <= window->size() - 8);
      (void)p::first_signer(*element);
      (void)p::verified_first_signer(*element);
    }
  }
  // The DER step alone, on the raw input.
  if (const auto end = p::der_element_end(bytes)) signature_check(*end >= 2 && *end <= size);
  return 0;
}
