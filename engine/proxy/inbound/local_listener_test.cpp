#include "engine/proxy/inbound/local_listener.hpp"

#include <gtest/gtest.h>

#include "engine/schema/inbound_definition.hpp"

namespace vexo::engine::proxy::inbound {
namespace {

namespace asio = boost::asio;

TEST(ListenAddrOf, ReadsTheListenerEntry) {
  schema::CommonInboundOpts opts;
  opts.listen = session::BindAddress::localhost();
  opts.port = 7890;
  EXPECT_EQ(listen_addr_of(opts), (SocketAddr{asio::ip::make_address("127.0.0.1"), 7890}));
  opts.listen = session::BindAddress::any_v6();
  EXPECT_EQ(listen_addr_of(opts), (SocketAddr{asio::ip::make_address("::"), 7890}));
}

}  // namespace
}  // namespace vexo::engine::proxy::inbound
