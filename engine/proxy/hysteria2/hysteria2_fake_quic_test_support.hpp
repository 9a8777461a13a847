#pragma once
// Test support (header-only): the dial of the outbound's slot, stream and
// UDP tests over the QUIC connection played in memory
// (engine/quic/fake_quic_connection_test_support.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/hysteria2/hysteria2_connection.hpp"
#include "engine/quic/fake_quic_connection_test_support.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/memory_stream.hpp"

namespace vexo::engine::proxy::hysteria2::fake_quic {

using quic::fake_quic::FakeQuic;
using quic::fake_quic::FakeQuicStream;
using quic::fake_quic::run_until_done;

// A dial that hands out FakeQuic connections (or a scripted failure) and
// counts its calls.
struct FakeDialer {
  boost::asio::any_io_executor executor;
  bool udp = true;
  std::optional<IoError> failure;
  int dials = 0;
  std::vector<std::shared_ptr<FakeQuic>> made;

  Hysteria2Dial dial() {
    return [this](const stream::ResolverPtr&) -> boost::asio::awaitable<IoResult<DialedConnection>> {
      ++dials;
      if (failure) co_return std::unexpected(*failure);
      auto quic = std::make_shared<FakeQuic>(executor);
      made.push_back(quic);
      co_return DialedConnection{quic, AuthAnswer{udp, std::nullopt}, nullptr};
    };
  }
};

}  // namespace vexo::engine::proxy::hysteria2::fake_quic
