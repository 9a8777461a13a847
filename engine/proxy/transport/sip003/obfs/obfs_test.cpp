#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "engine/proxy/transport/sip003/obfs/obfs.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/testing/stream_checks.hpp"

namespace vexo::engine::proxy::transport::sip003::obfs {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using test_support::cat;
using test_support::hex;
using test_support::text;

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A stream under test with the far end of its memory stream, where what
// it writes arrives one write at a time.
struct Wire {
  explicit Wire(asio::io_context& io) {
    auto [near_end, far_end] = stream::make_memory_stream_pair(io.get_executor());
    near = std::move(near_end);
    far = std::move(far_end);
  }
  // The bytes of the next write the stream made.
  asio::awaitable<Bytes> next_write() {
    Bytes buf(64 * 1024);
    auto got = co_await far->read_some(buf);
    buf.resize(got ? *got : 0);
    co_return buf;
  }
  ProxyStreamPtr near;
  ProxyStreamPtr far;
};

const std::array<std::uint8_t, 16> kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(ObfsHttp, RequestNamesThePortUnlessItIs80) {
  struct Case {
    std::uint16_t port;
    std::string_view host_line;
  };
  for (const Case& c : {Case{80, "Host: example.com\r\n"}, Case{8080, "Host: example.com:8080\r\n"}}) {
    const Bytes request = build_obfs_http_request("example.com", c.port, kKey, 53, 1, text("body!"));
    EXPECT_EQ(as_text(request), "GET / HTTP/1.1\r\n" + std::string(c.host_line) +
                                    "User-Agent: curl/7.53.1\r\n"
                                    "Upgrade: websocket\r\n"
                                    "Connection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
                                    "Content-Length: 5\r\n\r\nbody!")
        << c.port;
  }
}

TEST(ObfsHttp, TheFirstNonEmptyWriteIsTheRequestBodyAndLaterWritesGoAsTheyAre) {
  asio::io_context io;
  Wire wire(io);
  ObfsHttpStream obfs(std::move(wire.near), "example.com", 8388);
  const Bytes body = text("salt+chunk");
  const Bytes after = text("later");
  const auto [request, later] = test_support::run(io, [&]() -> asio::awaitable<std::pair<std::string, Bytes>> {
    EXPECT_TRUE(co_await obfs.write(std::span<const std::uint8_t>()));
    EXPECT_TRUE(co_await obfs.write(body));
    const Bytes first = co_await wire.next_write();
    EXPECT_TRUE(co_await obfs.write(after));
    co_return std::pair{as_text(first), co_await wire.next_write()};
  }());
  EXPECT_TRUE(request.starts_with("GET / HTTP/1.1\r\nHost: example.com:8388\r\nUser-Agent: curl/7.")) << request;
  EXPECT_TRUE(request.ends_with("\r\nContent-Length: 10\r\n\r\nsalt+chunk")) << request;
  // curl/7.a.b with a below 54 and b below 2, and a key of 16 random bytes.
  const std::size_t agent = request.find("curl/7.") + 7;
  const std::string version = request.substr(agent, request.find("\r\n", agent) - agent);
  const std::size_t dot = version.find('.');
  ASSERT_NE(dot, std::string::npos) << version;
  EXPECT_LT(std::stoi(version.substr(0, dot)), 54);
  EXPECT_LT(std::stoi(version.substr(dot + 1)), 2);
  const std::size_t key = request.find("Sec-WebSocket-Key: ") + 19;
  auto decoded = encoding::base64_decode(request.substr(key, request.find("\r\n", key) - key));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 16u);
  EXPECT_EQ(later, text("later"));
}

struct ReadCase {
  std::string_view name;
  Bytes script;
  Bytes cuts;
  Bytes delivered;  // before the end or the error
  std::optional<IoErrorKind> error;
};

void expect_reads(const ReadCase& c, const std::function<ProxyStreamPtr(ProxyStreamPtr)>& wrap) {
  asio::io_context io;
  auto stream = wrap(fuzz_support::scripted_stream(io, c.script, c.cuts));
  // Small reads, so that a record's payload is handed out in parts too.
  const auto reading = test_support::run(io, test_support::read_until_end(*stream, 7));
  const auto& error = reading.error;
  EXPECT_EQ(as_text(reading.bytes), as_text(c.delivered)) << c.name;
  ASSERT_EQ(error.has_value(), c.error.has_value()) << c.name << (error ? ": " + error->message() : "");
  if (error) {
    EXPECT_EQ(error->kind(), *c.error) << c.name << ": " << error->message();
  }
}

TEST(ObfsHttp, ReaderStepsOverTheResponseHeaderUpTo8KB) {
  const Bytes head = text("HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.10.9\r\nUpgrade: websocket\r\n\r\n");
  // A header block of exactly 8 KB with its end, and one a byte longer.
  const auto head_of = [](std::size_t size) {
    std::string block = "HTTP/1.1 101 OK\r\nX: ";
    block += std::string(size - block.size() - 4, 'a');
    return text(block + "\r\n\r\n");
  };
  const ReadCase cases[] = {
      {"head in pieces, data in the same read", cat({head, text("payload")}), {5, 1, 9, 200}, text("payload"), {}},
      {"head split inside its end",
       cat({head, text("xy")}),
       {static_cast<std::uint8_t>(head.size() - 2)},
       text("xy"),
       {}},
      {"head of exactly 8 KB", cat({head_of(kMaxResponseHead), text("z")}), {}, text("z"), {}},
      {"head over 8 KB", cat({head_of(kMaxResponseHead + 1), text("z")}), {}, {}, IoErrorKind::InvalidData},
      {"no end at all", Bytes(3 * kMaxResponseHead, 'a'), {}, {}, IoErrorKind::InvalidData},
      {"server ends inside the head", Bytes(head.begin(), head.begin() + 20), {}, {}, IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    expect_reads(c, [](ProxyStreamPtr inner) -> ProxyStreamPtr {
      return std::make_unique<ObfsHttpStream>(std::move(inner), "example.com", 80);
    });
  }
}

TEST(ObfsTls, ClientHelloLayout) {
  HelloRandom random;
  random.unix_time = 0x01020304;
  random.random.fill(0xaa);
  random.session_id.fill(0xbb);
  const Bytes hello = build_obfs_client_hello("a.io", text("xyz"), random);
  // n = 3 + 4: record length n + 212, handshake length n + 208,
  // extensions n + 79.
  const Bytes expected = cat({
      hex("16 0301 00db 01 0000d7 0303 01020304"),
      Bytes(28, 0xaa),
      hex("20"),
      Bytes(32, 0xbb),
      hex("0038 c02c c030 009f cca9 cca8 ccaa c02b c02f 009e c024 c028 006b c023 c027 0067 c00a c014 0039 c009 "
          "c013 0033 009d 009c 003d 003c 0035 002f 00ff 0100"),
      hex("0056"),
      hex("0023 0003"),
      text("xyz"),
      hex("0000 0009 0007 00 0004"),
      text("a.io"),
      hex("000b 0004 03010002"),
      hex("000a 000a 0008 001d 0017 0019 0018"),
      hex("000d 0020 001e 0601 0602 0603 0501 0502 0503 0401 0402 0403 0301 0302 0303 0201 0202 0203"),
      hex("0016 0000 0017 0000"),
  });
  EXPECT_EQ(hello, expected);
}

TEST(ObfsTls, WritesAreRecordsOfAtMost16KBTheFirstInsideTheHello) {
  asio::io_context io;
  Wire wire(io);
  ObfsTlsStream obfs(std::move(wire.near), "example.com");  // 11 bytes
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes ten = text("0123456789");
  const auto writes = test_support::run(io, [&]() -> asio::awaitable<std::vector<Bytes>> {
    std::vector<Bytes> seen;
    EXPECT_TRUE(co_await obfs.write(std::span<const std::uint8_t>()));
    EXPECT_TRUE(co_await obfs.write(data));
    for (int i = 0; i < 3; ++i) seen.push_back(co_await wire.next_write());
    EXPECT_TRUE(co_await obfs.write(ten));
    seen.push_back(co_await wire.next_write());
    co_return seen;
  }());
  ASSERT_EQ(writes.size(), 4u);
  // The hello takes 2048 bytes: its record length is 2048 + 11 + 212.
  const Bytes& hello = writes[0];
  ASSERT_EQ(hello.size(), 5u + 2271u);
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 5), hex("16 0301 08df"));
  // The session ticket extension right after the compression methods.
  const std::size_t ticket = 5 + 4 + 2 + 32 + 1 + 32 + 58 + 2 + 2;
  EXPECT_EQ(Bytes(hello.begin() + ticket, hello.begin() + ticket + 4), hex("0023 0800"));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048, hello.begin() + ticket + 4));
  EXPECT_EQ(writes[1], cat({hex("17 0303 4000"), Bytes(data.begin() + 2048, data.begin() + 2048 + 16384)}));
  EXPECT_EQ(writes[2], cat({hex("17 0303 0620"), Bytes(data.begin() + 2048 + 16384, data.end())}));
  EXPECT_EQ(writes[3], cat({hex("17 0303 000a"), text("0123456789")}));
}

TEST(ObfsTls, VectoredWriteTakesOneRecordAndSaysHowMuch) {
  asio::io_context io;
  Wire wire(io);
  ObfsTlsStream obfs(std::move(wire.near), "example.com");
  const Bytes data(20000, 0x42);
  const auto taken = test_support::run(io, [&]() -> asio::awaitable<std::vector<std::size_t>> {
    const stream::ConstBytes slices[] = {{}, data};
    std::vector<std::size_t> seen;
    for (int i = 0; i < 2; ++i) {
      auto took = co_await obfs.write_vectored(slices);
      EXPECT_TRUE(took);
      seen.push_back(took.value_or(0));
      seen.push_back((co_await wire.next_write()).size());
    }
    co_return seen;
  }());
  EXPECT_EQ(taken, (std::vector<std::size_t>{kMaxHelloData, 5 + 2271, kMaxRecordData, 5 + kMaxRecordData}));
}

TEST(ObfsTls, ReaderStepsOverTheFlightAndHandsOutPayloads) {
  const Bytes flight(kServerFlight, 0x16);
  const auto record = [](std::string_view payload) {
    return cat({hex("17 0303"), Bytes{0, static_cast<std::uint8_t>(payload.size())}, text(payload)});
  };
  const Bytes first = cat({flight, hex("0005"), text("first")});
  const ReadCase cases[] = {
      {"records in pieces, the end between two",
       cat({first, record("second"), record("third")}),
       {3, 100, 2, 1},
       text("firstsecondthird"),
       {}},
      {"an empty record delivers nothing",
       cat({first, record(""), record(""), record("after")}),
       {},
       text("firstafter"),
       {}},
      {"the end right after an empty record", cat({first, record("")}), {1}, text("first"), {}},
      {"an empty first record", cat({flight, hex("0000"), record("x")}), {}, text("x"), {}},
      {"the end inside the flight", Bytes(kServerFlight - 1, 0x16), {}, {}, IoErrorKind::UnexpectedEof},
      {"the end before the first length", flight, {}, {}, IoErrorKind::UnexpectedEof},
      {"the end inside a header", cat({first, hex("17 03")}), {}, text("first"), IoErrorKind::UnexpectedEof},
      {"the end inside a payload",
       cat({first, hex("17 0303 000a"), text("abc")}),
       {},
       text("firstabc"),
       IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    expect_reads(c, [](ProxyStreamPtr inner) -> ProxyStreamPtr {
      return std::make_unique<ObfsTlsStream>(std::move(inner), "example.com");
    });
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003::obfs
