// The HTTP/2 client fed arbitrary server bytes through the adapters: the
// handshake, one request and reads until the end, over a memory stream
// whose peer plays the input after the client's request. First byte even: the h2 transport and
// H2Stream; odd: the gRPC transport and GrpcStream. Then the cut sizes of
// the peer's writes, then the server's bytes. Every run must end (the peer
// ends its sending, so every wait must end too) and never read more
// payload than the server sent.

#include <cstddef>
#include <cstdint>

#include "engine/proxy/transport/grpc/grpc_transport.hpp"
#include "engine/proxy/transport/h2/h2_transport.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace asio = boost::asio;
namespace fuzz = vexo::engine::fuzz_support;
namespace grpc = vexo::engine::proxy::transport::grpc;
namespace h2 = vexo::engine::proxy::transport::h2;
using vexo::engine::stream::ProxyStreamPtr;

namespace {

asio::awaitable<void> exercise(ProxyStreamPtr near, bool use_grpc, std::size_t script_size) {
  vexo::engine::session::IoResult<ProxyStreamPtr> made = std::unexpected(vexo::engine::session::IoError::other(""));
  if (use_grpc) {
    const grpc::GrpcOptions options{"a.example", "svc", "/svc/Tun"};
    auto op = grpc::grpc_connect(options, std::move(near));
    made = co_await std::move(op);
  } else {
    const h2::H2Options options{{"a.example"}, "/p", {}};
    auto op = h2::h2_connect(options, std::move(near));
    made = co_await std::move(op);
  }
  if (!made) co_return;
  ProxyStreamPtr s = std::move(*made);
  const std::uint8_t hello[] = {'h', 'i'};
  (void)co_await s->write(hello);
  std::uint8_t buf[512];
  std::size_t total = 0;
  for (;;) {
    auto got = co_await s->read_some(buf);
    if (!got || *got == 0) break;
    total += *got;
    fuzz::check(total <= script_size);
  }
  (void)co_await s->shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool use_grpc = (in.byte() & 1) != 0;
  fuzz::Bytes cuts = in.field();
  fuzz::Bytes script = in.rest();
  const std::size_t script_size = script.size();
  asio::io_context io;
  // The server answers once the client's preface and request head went
  // (two writes), as a server would.
  auto near = fuzz::scripted_reply_stream(io, std::move(script), std::move(cuts), 2);
  fuzz::run(io, exercise(std::move(near), use_grpc, script_size));
  return 0;
}
