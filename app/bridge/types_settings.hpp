#pragma once
// The value types of the settings, live network and diagnostics functions
// as the UI reads and writes them, and WgError, the error of every fallible
// API function (with CorpFailure, its corporate case). Layout, equality,
// hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/value_codec.hpp"

// The settings' enumerations and records, the live network values, the
// diagnostics' records, CorpFailure and WgError, generated from core/bridge/api_records.txt with the
// core's copy. Value names that are C++ keywords carry a trailing
// underscore (AllowLanMode::auto_); their names on the wire side and in the
// text form do not. SystemProxyMode's middle value is "set" in C++ and
// "set_" in its text form ("SystemProxyMode.set_").
#include "app/bridge/types_settings.generated.hpp"

namespace vexo::app::bridge {

// The core's own wording of a failure, the text the UI shows for it:
// "zavira already disconnected", "Invalid .conf at line 3: no [Peer] section
// found", "corporate connection: ClientRejected { status: 403 }".
std::string display_text(const WgError& error);
// The case name and its field as the core's debug form writes them:
// "Unreachable", "Protocol { detail: \"bad\" }".
std::string debug_text(const CorpFailure& failure);

// A call that failed with a WgError; what() is its display text.
class WgErrorException : public std::runtime_error {
 public:
  explicit WgErrorException(WgError error) : std::runtime_error(display_text(error)), error_(std::move(error)) {}
  const WgError& error() const { return error_; }

 private:
  WgError error_;
};

}  // namespace vexo::app::bridge
