#pragma once
// Random sources and byte helpers for the hello tests.

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/encoding/hex.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/tls13/hello/client_hello.hpp"

namespace vexo::engine::tls13::hello::test {

using test_support::cat;
using test_support::hex;

// `pair` (two hex digits) `count` times: long runs of one byte in fixtures.
inline std::string times(std::string_view pair, std::size_t count) {
  std::string out;
  out.reserve(pair.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += pair;
  return out;
}

inline std::string hex_text(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

// Hands out `bytes` in order and fails once they are used up; `used`
// counts the bytes handed out.
struct ScriptedRandom {
  Bytes bytes;
  std::shared_ptr<std::size_t> used = std::make_shared<std::size_t>(0);

  RandomBytes source() const {
    return [bytes = bytes, used = used](std::span<std::uint8_t> out) {
      if (bytes.size() - *used < out.size()) return false;
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(*used), out.size(), out.begin());
      *used += out.size();
      return true;
    };
  }
};

inline RandomBytes failing_random() {
  return [](std::span<std::uint8_t>) { return false; };
}

inline RandomBytes system_random() {
  auto device = std::make_shared<std::random_device>();
  return [device](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((*device)());
    return true;
  };
}

inline std::vector<std::uint16_t> types_of(const std::vector<HelloExtension>& extensions) {
  std::vector<std::uint16_t> types;
  for (const auto& e : extensions) types.push_back(extension_type(e));
  return types;
}

}  // namespace vexo::engine::tls13::hello::test
