#pragma once
// What the tls13 fuzz targets that feed a ClientHandshake directly share:
// the byte budget of what the client may write, and the run of handshake
// pieces from the input with the checks that hold for every input.

#include <cstddef>
#include <cstdint>

#include "engine/testing/fuzz_support.hpp"
#include "engine/tls13/handshake.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13::testing {

// The byte budget of what the client may write: its hellos and flight,
// and per input byte at most a few (KeyUpdate answers, the alert).
inline constexpr std::size_t kFuzzFixedOutput = 16 * 1024;
inline constexpr std::size_t kFuzzOutputPerInputByte = 8;

// Starts `handshake`, then feeds it pieces of handshake messages from
// `input`, each behind an epoch byte and a 16-bit length, until the input
// ends or a piece fails. What the client writes stays within `budget`, and
// a failure is final; `on_failure` sees a failing piece's error first.
template <typename OnFailure>
void fuzz_handshake_pieces(ClientHandshake& handshake, fuzz_support::FuzzInput& input, std::size_t budget,
                           OnFailure&& on_failure) {
  using fuzz_support::check;
  check(handshake.start().has_value());
  std::size_t sent = 0;
  const auto drain = [&] {
    while (auto event = handshake.next_event()) sent += event->data.size();
    check(sent <= budget);
  };
  drain();
  while (!input.empty()) {
    const auto epoch = static_cast<Epoch>(input.byte() % 3);
    const Bytes piece = input.take(input.u16());
    auto fed = handshake.feed(epoch, piece);
    drain();
    check(fed.has_value() || handshake.failed());
    if (!fed) {
      on_failure(fed.error());
      check(!handshake.feed(handshake.read_epoch(), {}).has_value());
      break;
    }
  }
}

}  // namespace vexo::engine::tls13::testing
