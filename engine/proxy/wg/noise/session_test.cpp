/*
 * Checks the replay window with fixed sequences of counters, and sealing and opening with pairs of
 * sessions that hold each other's keys. The window tests play the receiver's part, calling `check`
 * and then `mark`, with no packets involved. The session tests leave the window out and hand the
 * counter to `open_packet_data` themselves, so one message can be opened more than once.
 */
#include "engine/proxy/wg/noise/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexo::engine::proxy::wg::noise {
namespace {

struct Step {
  std::uint64_t counter;
  std::optional<NoiseError> refused;  // none: accepted
};

struct WindowCase {
  const char* name;
  std::vector<Step> steps;
};

class WgReplayWindow : public ::testing::TestWithParam<WindowCase> {};

// `mark` runs only when `check` lets the counter through, as on the real path. One window serves
// all steps of a case, so their order matters and each result depends on the steps before it.
TEST_P(WgReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow window;
  for (const Step& step : GetParam().steps) {
    auto refused = window.check(step.counter);
    if (!refused) refused = window.mark(step.counter);
    EXPECT_EQ(refused, step.refused) << "counter " << step.counter;
  }
}

constexpr auto kInvalid = NoiseError::InvalidCounter;
constexpr auto kDuplicate = NoiseError::DuplicateCounter;

// After 1100 the next counter is 1101: 70 lies 1031 back and is refused, 80 lies 1021 back and is
// taken. After 2000, 977 is exactly 1024 back and still good, 976 is not. The largest counter is
// refused, but the one below it is taken, which leaves 5 far behind. In the last case the jump
// from 5 to 130 must keep the bit of 5 while clearing those between: 6 is the first skipped, 64
// begins a word cleared whole, and 129 is cleared singly.
INSTANTIATE_TEST_SUITE_P(
    Cases, WgReplayWindow,
    ::testing::Values(WindowCase{"in_order_then_old",
                                 {{0, {}},
                                  {1, {}},
                                  {2, {}},
                                  {1, kDuplicate},
                                  {1100, {}},
                                  {70, kInvalid},
                                  {80, {}},
                                  {80, kDuplicate},
                                  {1100, kDuplicate}}},
                      WindowCase{"jump_clears_the_window",
                                 {{0, {}},
                                  {1, {}},
                                  {2, {}},
                                  {3, {}},
                                  {4, {}},
                                  {5, {}},
                                  {6, {}},
                                  {7, {}},
                                  {8, {}},
                                  {9, {}},
                                  {2000, {}},
                                  {1000, {}},
                                  {1000, kDuplicate},
                                  {976, kInvalid},
                                  {977, {}}}},
                      WindowCase{"the_last_counter_never_wraps",
                                 {{~std::uint64_t{0}, kInvalid}, {~std::uint64_t{0} - 1, {}}, {5, kInvalid}}},
                      WindowCase{"short_jump_keeps_older_bits",
                                 {{5, {}}, {130, {}}, {5, kDuplicate}, {64, {}}, {129, {}}, {6, {}}, {6, kDuplicate}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WgReplayWindow, MarkRefusesACounterTakenAfterTheCheck) {
  // Two copies decrypted at once both pass the check; only one may be taken.
  ReplayWindow window;
  // Puts 7 behind the next counter but inside the window. An empty optional means accepted, hence
  // the FALSE.
  ASSERT_FALSE(window.mark(10));
  EXPECT_FALSE(window.check(7));
  EXPECT_FALSE(window.check(7));
  EXPECT_FALSE(window.mark(7));
  EXPECT_EQ(window.mark(7), NoiseError::InvalidCounter);
}

TEST(WgSession, SealsAtOffsetSixteenInPlaceAndOpens) {
  Key k1{}, k2{};
  k1.fill(1), k2.fill(2);
  // The receiving key comes first, so swapped keys and indices make the two sessions each other's
  // peer.
  NoiseSession sender(5, 9, k1, k2), receiver(9, 5, k2, k1);
  std::vector<std::uint8_t> buf(64, 0), out(64);
  for (int i = 0; i < 10; ++i) buf[16 + i] = static_cast<std::uint8_t>(i + 1);
  // The payload already lies at offset 16, so it is not moved. 10 bytes and 6 of padding make 16
  // of plain text; with a 16-byte header and a 16-byte tag the message is 48 bytes.
  auto msg = sender.format_packet_data(std::span(buf).subspan(16, 10), 6, buf);
  ASSERT_EQ(msg.size(), 48u);
  EXPECT_EQ(msg[0], 4);
  EXPECT_EQ(msg[4], 9) << "the peer's index";
  EXPECT_EQ(sender.sending_counter(), 1u);
  auto plain = receiver.open_packet_data(0, msg.subspan(16), out);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 16u);
  EXPECT_EQ((*plain)[0], 1);
  EXPECT_EQ((*plain)[9], 10);
  EXPECT_EQ((*plain)[15], 0) << "padding is zeros";
  // The counter is the nonce, so the right bytes under another counter fail at the tag.
  EXPECT_FALSE(receiver.open_packet_data(1, msg.subspan(16), out)) << "wrong counter";
  EXPECT_FALSE(receiver.open_packet_data(0, msg.subspan(16, 15), out)) << "shorter than a tag";
}

// The payload apart from the destination is sealed straight into it, one
// inside it is moved first: wherever it lies, with padding or without, the
// message is the same and opens to the payload.
TEST(WgSession, MessageDoesNotDependOnWhereThePayloadLies) {
  Key k1{}, k2{};
  k1.fill(1), k2.fill(2);
  std::vector<std::uint8_t> payload(40);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 5 + 3);
  struct Case {
    const char* name;
    std::optional<std::size_t> at;  // offset of the payload in the destination, or apart
  };
  // Without padding the message is 72 bytes and its tag starts at 56; with 8 bytes of padding it
  // is 80 and the tag starts at 64. A payload at 50 reaches to 90 and so lies under the tag both
  // times, while one at 120 is clear of the message. The first and last cases are therefore sealed
  // directly when there is no padding, and the others go through the in-place path.
  const Case cases[] = {{"apart", std::nullopt},     {"at offset 16", 16},  {"over the header", 0},
                        {"half over the header", 8}, {"under the tag", 50}, {"behind the message", 120}};
  for (std::size_t padding : {std::size_t{0}, std::size_t{8}}) {
    std::vector<std::uint8_t> expected;
    for (const Case& c : cases) {
      // New sessions for each case: the counter starts at 0 again, so equal payloads must give
      // equal bytes.
      NoiseSession sender(5, 9, k1, k2), receiver(9, 5, k2, k1);
      // Filled with a nonzero byte, so that padding left unwritten is not zero by luck.
      std::vector<std::uint8_t> dst(200, 0xee);
      std::span<const std::uint8_t> from = payload;
      if (c.at) {
        std::copy(payload.begin(), payload.end(), dst.begin() + static_cast<std::ptrdiff_t>(*c.at));
        from = std::span(dst).subspan(*c.at, payload.size());
      }
      auto msg = sender.format_packet_data(from, padding, dst);
      ASSERT_EQ(msg.size(), 16 + payload.size() + padding + 16) << c.name;
      const std::vector<std::uint8_t> bytes(msg.begin(), msg.end());
      // The first case, with the payload apart, sets the message that the other positions must
      // match for this padding.
      if (expected.empty()) expected = bytes;
      EXPECT_EQ(bytes, expected) << c.name << " padding " << padding;
      std::vector<std::uint8_t> out(200);
      auto plain = receiver.open_packet_data(0, msg.subspan(16), out);
      ASSERT_TRUE(plain) << c.name;
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), plain->begin())) << c.name << " padding " << padding;
    }
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::wg::noise
