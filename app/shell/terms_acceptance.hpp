#pragma once
// The terms gate's record: which version of the terms of use the user
// accepted, in "terms.json" of the UI's state folder.

#include <chrono>
#include <filesystem>
#include <functional>

#include <QString>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

// The version of the terms this build asks the user to accept.
inline constexpr const char* kTermsVersion = "2026-11-25";

// "terms.json" in the UI's state folder.
std::filesystem::path termsFile(const std::filesystem::path& appSupport);

// Whether a "terms.json" text records the current version: a JSON object
// whose "version" is kTermsVersion. Anything else is not accepted.
bool termsTextAccepted(const QString& text);

class TermsAcceptance {
 public:
  using Locator = std::function<std::filesystem::path()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit TermsAcceptance(Locator file, WallClock clock = {});

  // True only when the file holds the current version; a missing, unreadable
  // or damaged file is "not accepted".
  bridge::Future<bool> termsAccepted() const;
  // Writes {"version", "acceptedAt"} atomically; fails with the write's error.
  bridge::Future<void> recordTermsAcceptance() const;

 private:
  Locator file_;
  WallClock clock_;
};

}  // namespace vexo::app::shell
