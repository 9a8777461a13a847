// libFuzzer target: the server's answers to a real ECH offer. The client
// offers for the fixed key of fuzz_ech_key with the profile (or the stock
// hello) the first byte picks; then pieces of handshake messages, each
// behind an epoch byte and a 16-bit length, go straight into the
// ClientHandshake: ServerHellos and HelloRetryRequests with or without the
// confirmation, EncryptedExtensions with retry configurations, and what
// follows. Every random byte of the client comes from a fixed sequence, so
// a seed can carry a server flight that takes the offer. Besides crashes
// it checks that the output stays bounded, that a failure is final, that a
// finished handshake took the offer, and that a refusal asks for ECH with
// its alert.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/testing/fuzz_support.hpp"
#include "engine/tls13/handshake.hpp"
#include "engine/tls13/handshake_fuzz_test_support.hpp"
#include "engine/tls13/tls13.hpp"
#include "engine/tls13/tls13_fuzz_test_support.hpp"

namespace {

using namespace vexo::engine;
using namespace vexo::engine::tls13;
using fuzz_support::check;
using fuzz_support::FuzzInput;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t selector = input.byte();
  const std::size_t budget = testing::kFuzzFixedOutput + testing::kFuzzOutputPerInputByte * size;
  ClientHandshake handshake(testing::fuzz_ech_client_config(selector));
  testing::fuzz_handshake_pieces(handshake, input, budget, [](const TlsError& error) {
    if (std::string_view(error.text).starts_with("the server rejected ECH")) {
      check(error.alert == alert::kEchRequired);
    }
  });
  check(!handshake.done() || handshake.summary().ech_accepted);
  return 0;
}
