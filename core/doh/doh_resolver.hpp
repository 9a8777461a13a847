#pragma once
// DohResolver: a name asked of several public DNS-over-HTTPS resolvers at
// once, the first acceptable answer taken. Its HTTPS client is made at the
// first query and shared, with its HTTP/2 connections, by every later one
// (a failure to make it is kept and fails every query alike). One resolver
// serves many lookups, from any thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/doh/dns_rules.hpp"
#include "core/doh/doh_http_client.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::core::doh {

inline constexpr std::chrono::seconds kDohAnswerLimit{3};

// The public resolvers the core asks, addressed by IP literal so that
// asking them needs no lookup (the certificate must be valid for that
// address). One table, replaceable as a whole, so that tests point every
// lookup at loopback peers.
std::vector<std::string> default_doh_endpoints();
// The table in use (a copy: a replacement does not change a running lookup).
std::vector<std::string> doh_endpoints();
// Replaces the table (tests); default_doh_endpoints() restores it.
void set_doh_endpoints(std::vector<std::string> endpoints);

// Which addresses make a whole answer unusable.
using AddressRefusal = bool (*)(const Address&);

struct DohOptions {
  // The table in use when the options are made.
  std::vector<std::string> endpoints = doh_endpoints();
  // An answer holding such an address is not taken: the subscription
  // lookups refuse the unusable ranges, doh_lookup the local ones.
  AddressRefusal refused = is_unusable_doh_address;
  // How long a query waits for answers.
  std::chrono::nanoseconds limit = kDohAnswerLimit;
  // None: the system trust store.
  engine::tls::TrustedRootsPtr roots;
  // Makes the HTTPS client; none: build_doh_http_client for the limit over
  // the roots above.
  std::function<std::expected<DohHttpClientPtr, DohFailure>()> make_client;
};

class DohResolver {
 public:
  explicit DohResolver(DohOptions options = {});
  DohResolver(const DohResolver&) = delete;
  DohResolver& operator=(const DohResolver&) = delete;

  // The query (id 0) goes to every endpoint at once; answers are taken as
  // they arrive for at most the limit. The first answer that holds an
  // address and no refused one (DohOptions::refused) is the result.
  // Otherwise: an empty list when some answer came but was not accepted,
  // else the last failure (TimedOut when the limit passed). An invalid name
  // fails at once (InvalidName), and so does a client that could not be
  // made (Client, with the DohFailure code of the build).
  boost::asio::awaitable<LookupResult> resolve(std::string name, Family family);

  const DohOptions& options() const { return options_; }

 private:
  const std::expected<DohHttpClientPtr, LookupError>& client();
  boost::asio::awaitable<LookupResult> race(std::string name, Family family);

  DohOptions options_;
  std::once_flag client_once_;
  std::optional<std::expected<DohHttpClientPtr, LookupError>> client_;
};

// Whether a DohResolver takes this answer: at least one address, none of
// them refused (by default: unusable).
bool acceptable_doh_answer(const std::vector<Address>& addresses, AddressRefusal refused = is_unusable_doh_address);

// The core's own DNS-over-HTTPS lookup of one name: the query (id 0) to
// every resolver of doh_endpoints() at once, the first answer that arrives
// within `budget` with an address and no local one (is_local_address)
// taken. Fails or answers empty otherwise.
boost::asio::awaitable<LookupResult> doh_lookup(std::string name, Family family, std::chrono::nanoseconds budget);

// The options doh_lookup uses for `budget`.
DohOptions doh_lookup_options(std::chrono::nanoseconds budget);

}  // namespace vexo::core::doh
