// libFuzzer target: HTTP/3 over hostile bytes, on an in-memory QUIC
// connection. The first byte picks the side:
//   0. the client: the server's control stream carries one field of the
//      input, the answer on the request stream the rest, in pieces whose
//      sizes a second field gives; the request ends, and a response it
//      hands out has a final status;
//   1. the server (with a raw-stream handler): a client bidirectional
//      stream carries the rest in pieces; the exchange ends, and a stream
//      handed off as raw carries exactly the bytes after its first varint.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/quic/h3/h3_client.hpp"
#include "engine/quic/h3/h3_server.hpp"
#include "engine/quic/h3/memory_quic_test_support.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::quic;
using namespace vexo::engine::quic::h3;
using namespace vexo::engine::fuzz_support;

// Writes `data` in pieces of the sizes in `cuts` (cycled; 0: the rest).
asio::awaitable<bool> write_in_pieces(QuicStream& stream, const Bytes& data, const Bytes& cuts) {
  std::size_t at = 0;
  for (std::size_t turn = 0; at < data.size(); ++turn) {
    const std::size_t cut = cuts.empty() ? 0 : cuts[turn % cuts.size()];
    const std::size_t n = cut == 0 ? data.size() - at : std::min<std::size_t>(cut, data.size() - at);
    const std::span<const std::uint8_t> piece(data.data() + at, n);
    auto wrote = co_await stream.write(piece);
    if (!wrote) co_return false;
    at += n;
  }
  co_return true;
}

asio::awaitable<Bytes> read_to_end(QuicStream& stream) {
  Bytes out;
  Bytes buf(4096);
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<void> serve_script(QuicConnectionPtr conn, Bytes control, Bytes cuts, Bytes answer) {
  auto stream = co_await conn->open_uni_stream();
  auto request = co_await conn->accept_bidi_stream();
  if (!stream || !request) co_return;
  co_await write_in_pieces(**stream, control, cuts);
  co_await read_to_end(**request);
  co_await write_in_pieces(**request, answer, cuts);
  (void)co_await (*request)->shutdown();
  co_await conn->closed();
}

asio::awaitable<void> client_side(asio::io_context& io, Bytes control, Bytes cuts, Bytes answer) {
  auto [client_conn, server_conn] = memory_quic::make_memory_quic_pair(io.get_executor());
  asio::co_spawn(io, serve_script(server_conn, std::move(control), std::move(cuts), std::move(answer)), asio::detached);
  auto client = co_await H3Client::start(client_conn);
  check(client.has_value());
  auto response = co_await (*client)->request("POST", "https", "hysteria", "/auth");
  if (response) check(response->status >= 200 && response->status <= 999);
  client_conn->close(0, "");
}

asio::awaitable<void> server_side(asio::io_context& io, Bytes cuts, Bytes bytes) {
  auto [client_conn, server_conn] = memory_quic::make_memory_quic_pair(io.get_executor());
  std::optional<std::uint64_t> raw_type;
  std::optional<Bytes> raw_bytes;
  H3RequestHandler on_request = [](const H3Request&) { return H3Answer{200, {}, "body", {}}; };
  H3RawStreamHandler on_raw = [&](std::uint64_t type, QuicStreamPtr stream) {
    raw_type = type;
    asio::co_spawn(
        io,
        [&raw_bytes, s = std::shared_ptr<QuicStream>(std::move(stream))]() -> asio::awaitable<void> {
          raw_bytes = co_await read_to_end(*s);
          (void)co_await s->shutdown();
        },
        asio::detached);
  };
  auto server = co_await H3Server::start(server_conn, std::move(on_request), std::move(on_raw));
  check(server.has_value());
  auto stream = co_await client_conn->open_bidi_stream();
  check(stream.has_value());
  if (co_await write_in_pieces(**stream, bytes, cuts)) (void)co_await (*stream)->shutdown();
  co_await read_to_end(**stream);
  if (raw_type) {
    // The varint is 1, 2, 4 or 8 bytes, its size in the first byte's top bits.
    const std::size_t size = std::size_t{1} << (bytes[0] >> 6);
    check(!is_h3_frame_type(*raw_type));
    check(raw_bytes.has_value() && *raw_bytes == Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end()));
  }
  client_conn->close(0, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t part = in.byte() % 2;
  asio::io_context io;
  if (part == 0) {
    Bytes control = in.field();
    Bytes cuts = in.field();
    run(io, client_side(io, std::move(control), std::move(cuts), in.rest()));
  } else {
    Bytes cuts = in.field();
    run(io, server_side(io, std::move(cuts), in.rest()));
  }
  return 0;
}
