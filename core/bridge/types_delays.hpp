#pragma once
// The values of the delay tests of subscription entries: SubscriptionDelay,
// one entry's result (its name and exactly one of the delay in milliseconds
// and why there is none), generated from core/bridge/api_records.txt with
// the UI's copy. Included at the end of wire_types.hpp.

#include "core/bridge/wire_types.hpp"

#include "core/bridge/types_delays.generated.hpp"
#include "core/bridge/types_delays.wire.generated.hpp"
