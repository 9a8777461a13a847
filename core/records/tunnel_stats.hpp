#pragma once
// A tunnel run's state and traffic as the engine adapter reports them and
// the bridge passes them to the user interface: one record each for both,
// generated from core/bridge/api_records.txt with the UI's copy
// (ZaviraState, ConnectionInfo, ConnectionsSnapshot, ZaviraStats).

#include "core/records/tunnel_stats.generated.hpp"
