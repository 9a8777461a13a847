#pragma once
// The UDP relays' bounded queue: close() refuses new items but lets the
// receiver drain what is queued before it sees the end.

#include "engine/stream/async_queue.hpp"

namespace vexo::engine::dispatcher {

template <typename T>
using UdpQueue = stream::AsyncQueue<T>;

}  // namespace vexo::engine::dispatcher
