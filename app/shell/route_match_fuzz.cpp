// Hostile locations against the app's route table. The first byte says
// whether corporate pages are offered, the rest is the location. Matching
// must never crash and must hold its rules: either routes or an error,
// never more than five redirects, parameters never empty, every matched
// part a prefix of the path, the same answer twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>
#include <QStringList>

#include "app/shell/route_table.hpp"
#include "app/shell/router.hpp"

namespace {

using namespace vexo::app::shell;

void require(bool ok) {
  if (!ok) std::abort();
}

int segmentCount(const QString& path) {
  return static_cast<int>(path.split(QLatin1Char('/'), Qt::SkipEmptyParts).size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const bool corporate = (data[0] & 1) != 0;
  const QString location = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  RouteTableHooks hooks;
  hooks.corporateOffered = [corporate] { return corporate; };
  RouterConfig config = routeTableConfig(std::move(hooks));
  config.initialLocation.clear();  // matching only: no pages, no widgets
  const Router router(std::move(config));

  const MatchResult result = router.match(location);
  require(result.error.isEmpty() != result.matches.empty());
  if (!result.error.isEmpty()) return 0;
  require(result.redirects <= 5);
  for (const RouteMatch& m : result.matches) {
    require(m.route != nullptr);
    require(m.state.path.startsWith(QLatin1Char('/')));
    require(m.state.path.startsWith(m.state.matchedLocation));
    for (const auto& [name, value] : m.state.pathParameters) require(!name.isEmpty() && !value.isEmpty());
  }
  const RouteMatch& last = result.matches.back();
  require(last.state.matchedLocation == last.state.path);
  require(segmentCount(last.state.fullPath) == segmentCount(last.state.path));
  // The guard lets corporate pages stand only while they are offered.
  if (!corporate) require(!last.state.fullPath.startsWith(QStringLiteral("/corporate")));

  const MatchResult again = router.match(location);
  require(again.location == result.location && again.matches.size() == result.matches.size());
  return 0;
}
