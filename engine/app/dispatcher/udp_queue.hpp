#pragma once
// The UDP relays' bounded queue: close() refuses new items but lets the
// receiver drain what is queued before it sees the end.

#include "engine/app/outbound/async_queue.hpp"

namespace vexo::engine::dispatcher {

template <typename T>
using UdpQueue = outbound::AsyncQueue<T>;

}  // namespace vexo::engine::dispatcher
