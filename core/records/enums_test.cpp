/*
 * Fixes the numbers and texts of the enumerations and of IpcError, so that a reordered value or a
 * reworded message fails here.
 */
#include "core/records/enums.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexo::core::records {
namespace {

using namespace std::chrono_literals;

TEST(Enums, ValuesAndDebugNames) {
  const std::vector<std::pair<DownloadCheckVerdict, std::string>> verdicts = {
      {DownloadCheckVerdict::Passed(), "Passed"},
      {DownloadCheckVerdict::Cut(true), "Cut { silent: true }"},
      {DownloadCheckVerdict::Cut(false), "Cut { silent: false }"},
      {DownloadCheckVerdict::CutPaused(false), "CutPaused { silent: false }"},
      {DownloadCheckVerdict::CutPaused(true), "CutPaused { silent: true }"},
      {DownloadCheckVerdict::Unmeasured(), "Unmeasured"},
      {DownloadCheckVerdict::Off(), "Off"},
  };
  // This list runs in step with verdicts and must have the same length, since one index reads
  // both. 1 and 2 stand twice because the silent flag changes the text but not the index.
  const std::vector<std::uint32_t> verdict_index = {0, 1, 1, 2, 2, 3, 4};
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    EXPECT_EQ(verdicts[i].first.debug(), verdicts[i].second);
    EXPECT_EQ(verdicts[i].first.index(), verdict_index[i]) << verdicts[i].second;
  }

  // Each name at its value: the position in the list is the index.
  const auto names_of = [](auto first, std::size_t count) {
    // The first argument serves just to give the enum type; its value is not used. The count is
    // passed by hand, so a value added to an enumeration goes unchecked until its count here is
    // raised.
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(debug_name(static_cast<decltype(first)>(i)));
    return out;
  };
  using V = std::vector<std::string_view>;
  EXPECT_EQ(names_of(ReachVerdictKind{}, 3), (V{"Servers", "Whitelist", "NoInternet"}));
  EXPECT_EQ(names_of(ProxiesRefreshReason{}, 4), (V{"AfterPut", "Reconnect", "AutoEvent", "Test"}));
  EXPECT_EQ(names_of(HalfRouteOwner{}, 4), (V{"Ours", "Gone", "Foreign", "Unknown"}));
  EXPECT_EQ(names_of(SourceRole{}, 4), (V{"Geoip", "Geosite", "List", "GeoipDat"}));
  EXPECT_EQ(names_of(DownloadRoute{}, 2), (V{"Rules", "Server"}));
  EXPECT_EQ(names_of(DownloadCheckVerdictKind{}, 5), (V{"Passed", "Cut", "CutPaused", "Unmeasured", "Off"}));
  // The last value is also checked by its enumerator. The lists above cast plain numbers, so they
  // alone would not notice if two enumerators and their names traded meaning.
  EXPECT_EQ(static_cast<int>(SourceRole::GeoipDat), 3);
  EXPECT_EQ(static_cast<int>(HalfRouteOwner::Unknown), 3);
}

TEST(Enums, IpcErrorTexts) {
  // The expected text for connection_refused is taken from the same code, because the system's
  // wording differs between platforms. The timeouts show the choice of unit: 1250us is written as
  // 1.25ms, trailing zeros are dropped, and seconds are the largest unit, so two minutes and 1ns
  // become 120.000000001s.
  const std::vector<std::pair<IpcError, std::string>> cases = {
      {IpcError::Transport("The pipe has been ended. (os error 109)"),
       "ipc transport: The pipe has been ended. (os error 109)"},
      {IpcError::Transport(std::make_error_code(std::errc::connection_refused)),
       "ipc transport: " + std::make_error_code(std::errc::connection_refused).message()},
      {IpcError::HttpLayer("connection closed before message completed"),
       "http layer: connection closed before message completed"},
      {IpcError::Status(503), "non-2xx status: 503 Service Unavailable"},
      {IpcError::Status(404), "non-2xx status: 404 Not Found"},
      {IpcError::Status(429), "non-2xx status: 429 Too Many Requests"},
      {IpcError::Status(599), "non-2xx status: 599"},
      {IpcError::Body("unexpected end of file"), "response body collect: unexpected end of file"},
      {IpcError::Timeout(5s), "request timed out after 5s"},
      {IpcError::Timeout(1500ms), "request timed out after 1.5s"},
      {IpcError::Timeout(250ms), "request timed out after 250ms"},
      {IpcError::Timeout(1250us), "request timed out after 1.25ms"},
      {IpcError::Timeout(40us), "request timed out after 40\u00B5s"},
      {IpcError::Timeout(7ns), "request timed out after 7ns"},
      {IpcError::Timeout(0ns), "request timed out after 0ns"},
      {IpcError::Timeout(2min + 1ns), "request timed out after 120.000000001s"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);

  const auto refused = IpcError::Transport(std::make_error_code(std::errc::connection_refused));
  // This compares an error code with a portable condition, so it tests the meaning of the failure
  // and not its message.
  EXPECT_EQ(refused.code(), std::errc::connection_refused);
  EXPECT_EQ(IpcError::Timeout(1s).index(), 4u);
  EXPECT_EQ(IpcError::Transport("x").index(), 0u);
}

}  // namespace
}  // namespace vexo::core::records
