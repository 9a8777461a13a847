#pragma once
// DohResolver: a name asked of several public DNS-over-HTTPS resolvers at
// once, the first acceptable answer taken. Its HTTPS client is made at the
// first query and shared by every later one (a failure to make it is kept
// and fails every query alike). One resolver serves many lookups, from
// any thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/doh/dns_rules.hpp"
#include "engine/common/http/http_client.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::core::doh {

inline constexpr std::chrono::seconds kDohAnswerLimit{3};

struct DohOptions {
  // Addressed by IP literal, so asking them needs no lookup; the
  // certificate must be valid for that address.
  std::vector<std::string> endpoints = {
      "https://1.1.1.1/dns-query",
      "https://8.8.8.8/dns-query",
      "https://9.9.9.9/dns-query",
  };
  // How long a query waits for answers.
  std::chrono::nanoseconds limit = kDohAnswerLimit;
  // None: the system trust store.
  engine::tls::TrustedRootsPtr roots;
  // Makes the HTTPS client; none: the engine's download client over the
  // roots above. The error is the reason.
  std::function<std::expected<engine::http::EngineHTTPClientPtr, std::string>()> make_client;
};

class DohResolver {
 public:
  explicit DohResolver(DohOptions options = {});
  DohResolver(const DohResolver&) = delete;
  DohResolver& operator=(const DohResolver&) = delete;

  // The query (id 0) goes to every endpoint at once; answers are taken as
  // they arrive for at most the limit. The first answer that holds an
  // address and no unusable one (is_unusable_doh_address) is the result.
  // Otherwise: an empty list when some answer came but was not accepted,
  // else the last failure (TimedOut when the limit passed). An invalid name
  // fails at once (InvalidName), and so does a client that could not be
  // made (Client).
  boost::asio::awaitable<LookupResult> resolve(std::string name, Family family);

  const DohOptions& options() const { return options_; }

 private:
  const std::expected<engine::http::EngineHTTPClientPtr, LookupError>& client();
  boost::asio::awaitable<LookupResult> race(std::string name, Family family);

  DohOptions options_;
  std::once_flag client_once_;
  std::optional<std::expected<engine::http::EngineHTTPClientPtr, LookupError>> client_;
};

// Whether a DohResolver takes this answer: at least one address, none of
// them unusable.
bool acceptable_doh_answer(const std::vector<Address>& addresses);

}  // namespace vexo::core::doh
