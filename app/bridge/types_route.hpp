#pragma once
// The route explanation as the UI reads it.
// Layout, equality, hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/value_codec.hpp"

// RouteStep and RouteExplanation, generated from core/bridge/api_records.txt
// with the core's copy.
#include "app/bridge/types_route.generated.hpp"
