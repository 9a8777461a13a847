/*
 * Turns the steps around a routing connect into log lines, routing issues and a map of source
 * names. afterGenerate takes the core's gaps and fills the provider addresses and missing sources
 * that afterConnected later reads, so it has to run first for the same connect. nonRoutingConnect
 * swaps in an empty name map and an empty issue list. Each awaited service call sits in a try
 * whose catch keeps the exception, and the step then logs it and ends normally, so a failing
 * service does not fail the connect.
 */
#include "app/tunnels/control/routing_hooks.hpp"

#include "app/diagnostics/scrub/error_log_text.hpp"

#include <QString>
#include <QUrl>

#include <exception>
#include <stdexcept>
#include <utility>


namespace vexo::app::tunnels {

namespace routing_hooks_detail {

std::string shortText(const std::exception_ptr& error) { return diagnostics::errorLogText(error).toStdString(); }

// Thrown inside beforeConnect's own try, so that a passed limit takes the same path to the log as
// a failing scheduler. A limit of 11000 gives "no end within 11000 ms".
class WaitLimitPassed : public std::runtime_error {
 public:
  explicit WaitLimitPassed(std::chrono::milliseconds limit)
      : std::runtime_error("no end within " + std::to_string(limit.count()) + " ms") {}
};

// A future of `operation`, with a throw of its own as the failure.
template <class T, class F>
bridge::Future<T> started(const F& operation) {
  try {
    // The service may throw before it has a future to return. Turning that into a failed future
    // gives callers one kind of failure, which startGeoIpRewrite needs because it has no try
    // around the call.
    return operation();
  } catch (...) {
    return bridge::Future<T>::failure(std::current_exception());
  }
}

}  // namespace routing_hooks_detail


SkippedEntryParts splitSkippedEntryText(std::string_view text) {
  SkippedEntryParts whole{std::string(text), std::nullopt};
  if (text.empty() || text.back() != ')') return whole;
  // The "(" that opens the final bracket, counting nested pairs from the end.
  std::size_t depth = 0;
  std::size_t open = std::string_view::npos;
  // The test reads i before lowering it, so the body sees size - 1 down to 0 and the unsigned
  // index never wraps.
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == ')') {
      ++depth;
    } else if (text[i] == '(') {
      // Depth is at least 1 here because the text ends in ")". In "x (a (b))" the two closers
      // raise it to 2, the inner "(" lowers it to 1 and the one at index 2 to 0. In "x (a))" it
      // stops at 1, so open stays npos.
      if (--depth == 0) {
        open = i;
        break;
      }
    }
  }
  if (open == std::string_view::npos) return whole;
  const QString name = QString::fromUtf8(text.substr(0, open)).trimmed();
  // The 2 takes off both brackets: "abc (bad port)" has 14 characters and open is 4, so 14 - 4 - 2
  // = 8 characters, "bad port".
  const QString reason = QString::fromUtf8(text.substr(open + 1, text.size() - open - 2)).trimmed();
  if (name.isEmpty() || reason.isEmpty()) return whole;
  return {name.toStdString(), reason.toStdString()};
}

std::string displayHost(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url));
  // EncodeUnicode gives the host in its ASCII form, so toLatin1 below loses nothing before fromAce
  // decodes the labels.
  const QString host = parsed.host(QUrl::EncodeUnicode);
  // Plain text can parse as a valid relative address with no host, so validity alone is not
  // enough.
  if (!parsed.isValid() || host.isEmpty()) return "<url>";
  // fromAce keeps a label it cannot decode as it is.
  return QUrl::fromAce(host.toLatin1()).toStdString();
}

ConnectRoutingHooks::Services ConnectRoutingHooks::coreServices(const bridge::CoreApi& api) {
  Services services;
  const bridge::CoreApi* core = &api;
  services.takeRoutingGaps = [core] { return core->takeRoutingGaps(); };
  services.ruleProviderLoadFailures = [core] { return core->ruleProviderLoadFailures(); };
  return services;
}

ConnectRoutingHooks::ConnectRoutingHooks(Services services, TimerFactory timers, shell::LogSink log, Options options)
    : services_(std::move(services)), timers_(std::move(timers)), log_(std::move(log)), options_(std::move(options)) {
  // An empty sink becomes one that does nothing, so the steps call log_ unchecked, while each
  // service is tested before use.
  if (!log_) log_ = [](const std::string&) {};
}

RoutingHooks ConnectRoutingHooks::hooks() {
  RoutingHooks hooks;
  hooks.beforeConnect = [this] { return beforeConnect(); };
  hooks.afterGenerate = [this](const std::string& presetId) { return afterGenerate(presetId); };
  hooks.nonRoutingConnect = [this] { return nonRoutingConnect(); };
  hooks.afterConnected = [this](const std::string& presetId) { return afterConnected(presetId); };
  // The lambda returns the map by value, so a caller's copy does not change with the next connect.
  hooks.sourceNames = [this] { return sourceNames(); };
  return hooks;
}

bridge::Future<void> ConnectRoutingHooks::beforeConnect() {
  if (!services_.awaitPendingFetches) co_return;
  std::exception_ptr failure;
  try {
    auto pending = routing_hooks_detail::started<void>(services_.awaitPendingFetches);
    // Answers false when the limit passes first; a failure of the fetches themselves is thrown by
    // the co_await.
    auto limited = settledWithin(timers_, std::move(pending), options_.beforeConnectLimit);
    const bool settled = co_await limited;
    if (!settled) throw routing_hooks_detail::WaitLimitPassed(options_.beforeConnectLimit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_("[routing-hooks] the wait before connect ended early: " + routing_hooks_detail::shortText(failure));
}

bridge::Future<void> ConnectRoutingHooks::afterGenerate(std::string presetId) {
  // Cleared before the first wait, so the early returns below leave nothing of the previous
  // connect.
  providerUrls_.clear();
  sourceNames_ = std::make_shared<const std::map<std::string, std::string>>();
  missingSources_.clear();
  if (!services_.takeRoutingGaps) co_return;

  std::optional<bridge::RoutingGaps> gaps;
  std::exception_ptr failure;
  try {
    auto taking = routing_hooks_detail::started<std::optional<bridge::RoutingGaps>>(services_.takeRoutingGaps);
    gaps = co_await taking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = routing_hooks_detail::shortText(failure);
    log_("[routing-hooks] could not take the routing gaps: " + text);
    if (services_.addIssue)
      services_.addIssue(RoutingIssue{RoutingIssueKind::checkFailed, "connect-gaps", presetId, std::nullopt, text});
    co_return;
  }
  // Same kind and key as the issue added for a failed read. It comes before the return for no
  // gaps, because an empty answer is also a read that worked.
  if (services_.resolveIssue) services_.resolveIssue(RoutingIssueKind::checkFailed, "connect-gaps");
  if (!gaps) co_return;

  std::map<std::string, std::string> names;
  for (const auto& provider : gaps->details) {
    providerUrls_[provider.key] = provider.text;
    names[provider.key] = displayHost(provider.text);
  }
  sourceNames_ = std::make_shared<const std::map<std::string, std::string>>(std::move(names));
  for (const auto& source : gaps->missing_sources)
    if (source.role != bridge::SourceRole::geoip) missingSources_.push_back(source);

  if (!gaps->missing_sources.empty() || !gaps->issues.empty())
    log_("[routing-hooks] this connect goes without " + std::to_string(gaps->missing_sources.size()) +
         " source(s) and " + std::to_string(gaps->issues.size()) + " entr(ies)");

  std::vector<RoutingIssue> issues;
  // The key is the full address and the subject only its host, so two lists from one host stay two
  // issues.
  for (const auto& source : gaps->missing_sources)
    issues.push_back(RoutingIssue{RoutingIssueKind::missingAtConnect, source.url, displayHost(source.url), source.role,
                                  std::nullopt});
  for (const auto& skipped : gaps->issues) {
    SkippedEntryParts parts = splitSkippedEntryText(skipped);
    issues.push_back(RoutingIssue{RoutingIssueKind::entrySkipped, skipped, std::move(parts.subject), std::nullopt,
                                  std::move(parts.detail)});
  }
  // Runs even when the list is empty, so gaps without sources or entries still replace the last
  // connect's issues.
  if (services_.replaceConnectIssues) services_.replaceConnectIssues(issues);

  for (const auto& source : gaps->missing_sources) {
    // An exact text match: a GeoIP source at another address starts no rewrite. The break keeps it
    // to one rewrite per connect.
    if (source.role == bridge::SourceRole::geoip && source.url == options_.defaultCountryDatabaseAddress) {
      startGeoIpRewrite(displayHost(source.url));
      break;
    }
  }
}

void ConnectRoutingHooks::startGeoIpRewrite(const std::string& host) {
  log_("[routing-hooks] this connect went without the GeoIP from " + host +
       "; rewriting its slot from the loaded country database");
  if (!services_.rewriteGeoIpSlot) return;
  // Detached: the connect does not wait for the rewrite.
  auto rewriting = routing_hooks_detail::started<void>(services_.rewriteGeoIpSlot);
  pendingRewrite_ = rewriting;
  // Captures copies of the sink and the host instead of this, so the callback does not depend on
  // the hooks object still being there.
  rewriting.then([log = log_, host](const bridge::Future<void>& done) {
    if (done.failed())
      log("[routing-hooks] rewriting the GeoIP slot of " + host +
          " failed: " + routing_hooks_detail::shortText(done.error()));
  });
}

bridge::Future<void> ConnectRoutingHooks::nonRoutingConnect() {
  sourceNames_ = std::make_shared<const std::map<std::string, std::string>>();
  if (services_.replaceConnectIssues) services_.replaceConnectIssues({});
  co_return;
}

// Two independent parts: the core check, then the fetch. A failed check is reported and the fetch
// still runs.
bridge::Future<void> ConnectRoutingHooks::afterConnected(std::string presetId) {
  if (services_.ruleProviderLoadFailures) {
    std::vector<std::string> names;
    std::exception_ptr failure;
    try {
      auto asking = routing_hooks_detail::started<std::vector<std::string>>(services_.ruleProviderLoadFailures);
      names = co_await asking;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const std::string text = routing_hooks_detail::shortText(failure);
      log_("[routing-hooks] could not ask the core which lists failed to load: " + text);
      if (services_.addIssue)
        services_.addIssue(RoutingIssue{RoutingIssueKind::checkFailed, "core-check", presetId, std::nullopt, text});
    } else {
      if (services_.resolveIssue) services_.resolveIssue(RoutingIssueKind::checkFailed, "core-check");
      for (const auto& name : names) {
        const auto url = providerUrls_.find(name);
        // Names are looked up in what afterGenerate stored. An unknown one has no address to serve
        // as the issue's key, so it is only logged.
        if (url == providerUrls_.end()) {
          log_("[routing-hooks] the core failed to load provider " + name + ", which this config did not emit");
        } else if (services_.addIssue) {
          services_.addIssue(RoutingIssue{RoutingIssueKind::failedInCore, url->second, displayHost(url->second),
                                          bridge::SourceRole::list, std::nullopt});
        }
      }
    }
  }

  std::exception_ptr fetchFailure;
  try {
    // Goes before the fetch, so the scheduler has dropped its old failures when the pass starts. A
    // throw here skips the fetch, as both share one try.
    if (services_.onZaviraUp) services_.onZaviraUp();
    if (services_.runFetch) {
      auto fetching = services_.runFetch(presetId, "after-connect", missingSources_);
      co_await fetching;
    }
  } catch (...) {
    fetchFailure = std::current_exception();
  }
  if (fetchFailure)
    log_("[routing-hooks] the fetch after connect failed: " + routing_hooks_detail::shortText(fetchFailure));
}

}  // namespace vexo::app::tunnels
