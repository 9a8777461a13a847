/*
 * Turns a WgError into the sentence shown to the user and a CorpFailure into its debug form. Both
 * pick fixed wording by the position of the active variant case, so the two tables must keep the
 * order of the generated variants. display_text then adds the case's fields, and append_field
 * passes a nested CorpFailure on to debug_text. WgErrorException calls display_text while it is
 * constructed, which makes this text its what().
 */
#include "app/bridge/types_settings.hpp"

#include <array>
#include <string_view>

#include "base/encoding/debug_text.hpp"

namespace vexo::app::bridge {
namespace {

// The core's wording, by case: the prefix, then the fields with `middle`
// between the two of a two-field case, then the suffix.
struct Wording {
  std::string_view prefix;
  std::string_view middle = {};
  std::string_view suffix = {};
};

// Indexed by WgError's variant position: a case inserted in the middle of the variant needs its
// row at the same place. Surplus rows do not compile, but a missing one does and leaves the last
// case with an empty prefix.
constexpr std::array<Wording, std::variant_size_v<decltype(WgError::value)>> kWording{{
    {"invalid base64 key: "},
    {"invalid endpoint ", ": "},
    {"invalid CIDR ", ": "},
    {"invalid persistent_keepalive: must be 1..=65535, got "},
    {"zavira init failed: "},
    {"handshake timed out after ", {}, "s"},
    {"zavira already disconnected"},
    {"logging already initialized"},
    {"events stream already subscribed"},
    {"clash runtime error: "},
    {"Invalid .conf at line ", ": "},
    {"wintun.dll not found next to exe \u2014 reinstall the app"},
    {"TUN adapter creation failed: "},
    {"interface IP / MTU setup failed: "},
    {"wg data-plane requires administrator / root; re-run with elevated privileges"},
    {"preset name conflict: "},
    {"preset YAML parse: "},
    {"preset entry invalid: "},
    {"preset URL fetch failed: "},
    {"subscription fetch failed: "},
    {"subscription fetch failed: HTTP "},
    {"geo data fetch failed: "},
    {"geo data corrupt: "},
    {"multi-proxy clash YAMLs are not supported (got ", {}, " proxies)"},
    {"protocol URL parse: "},
    {"kill switch unavailable: "},
    {"kill switch requires a TUN-mode connection (", {}, ")"},
    {"kill switch not supported on this platform: "},
    {"network profile detection unavailable: "},
    {"kill switch filter assembly failed: "},
    {"corporate connection: "},
}};

constexpr std::array<std::string_view, std::variant_size_v<decltype(CorpFailure::value)>> kCorpNames{
    "UntrustedCertificate",
    "ClientRejected",
    "HostScanRequired",
    "ClientCertificateRequired",
    "SsoRequired",
    "Unreachable",
    "TunRequired",
    "NoRuntime",
    "Protocol",
    "Disabled",
    "Refused",
};

template <class T>
void append_field(std::string& out, const T& v) {
  // The corporate case shows the debug form, "corporate connection: Unreachable", instead of the
  // general text form of value_codec.hpp.
  if constexpr (std::is_same_v<T, CorpFailure>) {
    out += debug_text(v);
  } else {
    append_text(out, v);
  }
}

}  // namespace

std::string debug_text(const CorpFailure& failure) {
  std::string out{kCorpNames[failure.value.index()]};
  // The typed handlers win over the generic one, which adds nothing, so a case without a handler
  // of its own yields its bare name. Texts are quoted, the status is a plain number.
  match(
      failure,
      [&](const CorpFailure::UntrustedCertificate& v) {
        out += " { pin: ";
        encoding::append_debug_quoted(out, v.pin);
        out += " }";
      },
      [&](const CorpFailure::ClientRejected& v) { out += " { status: " + std::to_string(v.status) + " }"; },
      [&](const CorpFailure::Protocol& v) {
        out += " { detail: ";
        encoding::append_debug_quoted(out, v.detail);
        out += " }";
      },
      [](const auto&) {});
  return out;
}

std::string display_text(const WgError& error) {
  const Wording& w = kWording[error.value.index()];
  std::string out{w.prefix};
  std::visit(
      [&](const auto& alt) {
        bool first = true;
        std::apply(
            [&](const auto&... f) {
              (([&] {
                 if (!first) out += w.middle;
                 first = false;
                 append_field(out, alt.*(f.member));
               }()),
               ...);
            },
            Fields<std::remove_cvref_t<decltype(alt)>>::list);
      },
      error.value);
  out += w.suffix;
  return out;
}

}  // namespace vexo::app::bridge
