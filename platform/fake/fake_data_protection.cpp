/*
 * Protects by putting a four-byte mark in front and XORing each byte with 0x5a; the same XOR
 * undoes it, so 0x41 becomes 0x1b and then 0x41 again.
 */
#include "platform/fake/fake_data_protection.hpp"

#include <algorithm>

namespace vexo::platform {
namespace {
constexpr std::uint8_t kMark[] = {'F', 'K', 'D', 'P'};
}

std::expected<Bytes, std::string> FakeDataProtection::protect(std::span<const std::uint8_t> plain) {
  // Counted before the failure check, so failed calls count too.
  ++protect_calls;
  if (fail_protect) return std::unexpected("fake protect failure");
  Bytes out(std::begin(kMark), std::end(kMark));
  for (auto b : plain) out.push_back(static_cast<std::uint8_t>(b ^ 0x5a));
  return out;
}

std::expected<Bytes, std::string> FakeDataProtection::unprotect(std::span<const std::uint8_t> blob) {
  if (fail_unprotect) return std::unexpected("fake unprotect failure");
  // The size comes first because std::equal reads four bytes of the blob. A blob of the mark alone
  // is valid and gives empty plain text.
  if (blob.size() < sizeof kMark || !std::equal(std::begin(kMark), std::end(kMark), blob.begin())) {
    return std::unexpected("not a protected blob");
  }
  Bytes out;
  for (auto b : blob.subspan(sizeof kMark)) out.push_back(static_cast<std::uint8_t>(b ^ 0x5a));
  return out;
}

}  // namespace vexo::platform
