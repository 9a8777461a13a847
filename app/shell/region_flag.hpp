#pragma once
// The region flag read once at start: corporate connections are not offered
// while the user's nation is the United States or one of its territories.

#include <cstdint>
#include <functional>
#include <optional>

#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

// The user's nation identifier (Windows' geographical location ids); none
// when the system has none. Throws when the system cannot be asked.
using NationGeoIdReader = std::function<std::optional<std::int64_t>()>;

// The platform's answer, with its "not available" as none.
std::optional<std::int64_t> systemNationGeoId();

// Whether the nation rules corporate connections out: 244, 202, 322, 252,
// 10, 337 or 161832256; none never does.
bool nationBlocksCorporate(std::optional<std::int64_t> geoId);

// nationBlocksCorporate of the reader's answer; a failing reader is logged
// with its error's type name and reads as false.
bool readRegionFlagAtStart(const NationGeoIdReader& reader = systemNationGeoId, const LogSink& log = defaultLogSink());

}  // namespace vexo::app::shell
