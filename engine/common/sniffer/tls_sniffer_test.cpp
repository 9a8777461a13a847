/*
 * Checks both entry points of the TLS sniffer against a captured hello and against messages built
 * for each case. The built ones are cut, lengthened or overwritten so that a chosen check in the
 * sniffer decides the answer. Many inputs go bare through parse_client_hello_sni and, wrapped in
 * records, through sniff_tls_sni, and the two must agree.
 */
#include "engine/common/sniffer/tls_sniffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/sniffer/testdata/captured_client_hellos.hpp"
#include "engine/common/sniffer/testdata/client_hello_builder.hpp"

namespace vexo::engine::sniffer {
namespace {

using testdata::Bytes;
using testdata::client_hello;
using testdata::HelloExtension;
using testdata::server_name_data;
using testdata::sni_extension;
using testdata::tls_records;

const ByteView kCaptured(testdata::kOpensslHelloExampleTest);
// The handshake message inside the captured single-record hello.
const ByteView kCapturedHandshake = kCaptured.subspan(5);

TEST(TlsSniffer, CapturedOpensslHelloGivesItsServerName) {
  EXPECT_EQ(sniff_tls_sni(kCaptured), SniffResult::found("example.test"));
  EXPECT_EQ(parse_client_hello_sni(kCapturedHandshake), SniffResult::found("example.test"));
  // A complete hello without a name is refused, since waiting would bring nothing more.
  EXPECT_EQ(sniff_tls_sni(ByteView(testdata::kOpensslHelloNoServerName)), SniffResult::not_this_protocol());
}

TEST(TlsSniffer, EveryPrefixOfTheCapturedHelloNeedsMoreData) {
  // The loop stops one byte short of the whole: the parser waits for the full announced length,
  // even when the name itself has already arrived.
  for (std::size_t n = 0; n < kCaptured.size(); ++n) {
    ASSERT_EQ(sniff_tls_sni(kCaptured.first(n)), SniffResult::need_more_data()) << n << " bytes";
  }
  for (std::size_t n = 0; n < kCapturedHandshake.size(); ++n) {
    ASSERT_EQ(parse_client_hello_sni(kCapturedHandshake.first(n)), SniffResult::need_more_data()) << n;
  }
}

TEST(TlsSniffer, CapturedHelloSplitOverRecords) {
  Bytes handshake(kCapturedHandshake.begin(), kCapturedHandshake.end());
  // Fragments of 1 to 3 bytes split the 4-byte handshake header, so the message length is not
  // known after the first record; 4 ends right behind the header.
  for (std::size_t fragment : {1u, 2u, 3u, 4u, 5u, 37u, 100u, 200u}) {
    Bytes records = tls_records(handshake, fragment);
    EXPECT_EQ(sniff_tls_sni(records), SniffResult::found("example.test")) << "fragment " << fragment;
  }
  // Cut right after the first of two records: a valid beginning.
  Bytes two = tls_records(handshake, 200);
  EXPECT_EQ(sniff_tls_sni(ByteView(two).first(5 + 200)), SniffResult::need_more_data());
  // Bytes after the complete hello (the next flight) change nothing.
  two.insert(two.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
  // Type 0x14 is not a handshake record and would be refused if looked at, so this shows that
  // reading stops at the complete message.
  EXPECT_EQ(sniff_tls_sni(two), SniffResult::found("example.test"));
}

TEST(TlsSniffer, RecordLayerRefusals) {
  Bytes good = tls_records(client_hello({sni_extension("a.example")}));
  struct Case {
    const char* what;
    Bytes bytes;
    SniffResult want;
  };
  Bytes zero_length = good;
  zero_length[3] = zero_length[4] = 0;
  Bytes sslv2_major = good;
  sslv2_major[1] = 2;
  Bytes alert = good;
  alert[0] = 21;
  Bytes second_record_not_handshake = tls_records(client_hello({sni_extension("a.example")}), 20);
  // The first record fills 5 + 20 bytes, so index 25 is the content type of the second. Twenty
  // bytes leave the hello incomplete, which makes the sniffer look there.
  second_record_not_handshake[5 + 20] = 23;
  const Case cases[] = {
      {"plain text", {'G', 'E', 'T', ' '}, SniffResult::not_this_protocol()},
      {"alert record", alert, SniffResult::not_this_protocol()},
      {"record of length 0", zero_length, SniffResult::not_this_protocol()},
      {"major version 2", sslv2_major, SniffResult::not_this_protocol()},
      {"second record is application data", second_record_not_handshake, SniffResult::not_this_protocol()},
      {"content type only", {0x16}, SniffResult::need_more_data()},
      {"record header cut", {0x16, 0x03, 0x01, 0x00}, SniffResult::need_more_data()},
      {"record header only", {0x16, 0x03, 0x01, 0x00, 0x40}, SniffResult::need_more_data()},
      {"server hello", tls_records(Bytes{0x02, 0x00, 0x00, 0x26}), SniffResult::not_this_protocol()},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_tls_sni(c.bytes), c.want) << c.what;
}

TEST(TlsSniffer, ClientHelloBodyEdges) {
  HelloExtension alpn{16, {0x00, 0x03, 0x02, 'h', '2'}};
  HelloExtension grease{0xfafa, {}};
  HelloExtension versions{43, {0x02, 0x03, 0x04}};
  Bytes bad_utf8 = client_hello({{0, server_name_data({{0, std::string("a\xff.example")}})}});
  // 0x21 is 33, one byte too few for version and random; 0x22 is 34, which fits them exactly and
  // leaves nothing for the session id length.
  Bytes body_33 = {0x01, 0x00, 0x00, 0x21};
  body_33.resize(4 + 33, 0x03);
  Bytes body_34 = {0x01, 0x00, 0x00, 0x22};
  body_34.resize(4 + 34, 0x03);
  Bytes cut_extensions = client_hello({alpn, sni_extension("a.example")});
  cut_extensions.erase(cut_extensions.end() - 3, cut_extensions.end());  // claims more than is there
  // The announced length is set to what is left. Otherwise the parser would ask for more data and
  // not reach the extensions block, whose own length is now 3 too large.
  cut_extensions[1] = 0;
  cut_extensions[2] = static_cast<std::uint8_t>((cut_extensions.size() - 4) >> 8);
  cut_extensions[3] = static_cast<std::uint8_t>(cut_extensions.size() - 4);

  struct Case {
    const char* what;
    Bytes handshake;
    SniffResult want;
  };
  // \x63 is the letter c, which written plainly would join the hex escape before it. The bare
  // lengths 0x4001 and 0x4000 sit on either side of the 16384 limit, so the first is refused and
  // the second waits.
  const Case cases[] = {
      {"extensions around server_name", client_hello({grease, alpn, sni_extension("b.example"), versions}),
       SniffResult::found("b.example")},
      {"name kept exactly", client_hello({sni_extension("MiXeD.Example.COM")}),
       SniffResult::found("MiXeD.Example.COM")},
      {"non-ASCII UTF-8 name", client_hello({sni_extension("b\xc3\xbc\x63her.example")}),
       SniffResult::found("b\xc3\xbc\x63her.example")},
      {"name type 1 before host_name", client_hello({{0, server_name_data({{1, "other"}, {0, "c.example"}})}}),
       SniffResult::found("c.example")},
      {"only a non-host_name entry", client_hello({{0, server_name_data({{1, "other"}})}}),
       SniffResult::not_this_protocol()},
      {"empty server name list", client_hello({{0, server_name_data({})}}), SniffResult::not_this_protocol()},
      {"first server_name decides", client_hello({{0, server_name_data({{1, "x"}})}, sni_extension("d.example")}),
       SniffResult::not_this_protocol()},
      {"no server_name", client_hello({alpn, versions}), SniffResult::not_this_protocol()},
      {"no extensions", client_hello({}), SniffResult::not_this_protocol()},
      {"name not UTF-8", bad_utf8, SniffResult::not_this_protocol()},
      {"server_name data cut", client_hello({{0, {0x00, 0x09, 0x00, 0x00, 0x05, 'a'}}}),
       SniffResult::not_this_protocol()},
      {"extensions block cut", cut_extensions, SniffResult::not_this_protocol()},
      {"body of 33 bytes", body_33, SniffResult::not_this_protocol()},
      {"body of 34 bytes without session id", body_34, SniffResult::not_this_protocol()},
      {"length 16385", {0x01, 0x00, 0x40, 0x01}, SniffResult::not_this_protocol()},
      {"length 16384 announced", {0x01, 0x00, 0x40, 0x00}, SniffResult::need_more_data()},
      {"not a ClientHello", {0x02}, SniffResult::not_this_protocol()},
      {"type byte only", {0x01}, SniffResult::need_more_data()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_client_hello_sni(c.handshake), c.want) << c.what;
    // Messages longer than the bare header also go through the record layer, in pieces of 50 bytes
    // so that longer ones span records.
    if (c.handshake.size() > 4) {
      EXPECT_EQ(sniff_tls_sni(tls_records(c.handshake, 50)), c.want) << c.what;
    }
  }
}

// A ClientHello grown with a padding extension to `body` bytes.
Bytes hello_with_body(std::size_t body) {
  Bytes base = client_hello({sni_extension("big.example"), {21, {}}});
  // The empty padding extension in `base` already counts its own 4-byte header, so only its data
  // is missing. The base body is 101 bytes, so 16384 needs 16283 bytes of padding; a `body` below
  // 101 would wrap.
  std::size_t pad = body - (base.size() - 4);
  return client_hello({sni_extension("big.example"), {21, Bytes(pad, 0)}});
}

TEST(TlsSniffer, LargestClientHelloOverTwoRecords) {
  Bytes largest = hello_with_body(kMaxClientHelloBody);
  ASSERT_EQ(largest.size(), kMaxClientHelloMessage);
  // The message is 4 bytes longer than its body, so this cut gives records of 16384 and 4 bytes,
  // the next one 9000 and 7388.
  EXPECT_EQ(sniff_tls_sni(tls_records(largest, 16384)), SniffResult::found("big.example"));
  EXPECT_EQ(sniff_tls_sni(tls_records(largest, 9000)), SniffResult::found("big.example"));

  Bytes over = hello_with_body(kMaxClientHelloBody + 1);
  // The bare message fails on its announced length of 16385; in records its 16389 bytes reach the
  // gather limit and do not get to the parser.
  EXPECT_EQ(parse_client_hello_sni(over), SniffResult::not_this_protocol());
  EXPECT_EQ(sniff_tls_sni(tls_records(over, 9000)), SniffResult::not_this_protocol());
}

TEST(TlsSniffer, OversizedRecordIsRefusedWithoutGatheringIt) {
  // One record of 20000 payload bytes: more than any ClientHello read here.
  Bytes hello = hello_with_body(kMaxClientHelloBody);
  hello.resize(20000, 0);
  Bytes record = {0x16, 0x03, 0x01, static_cast<std::uint8_t>(hello.size() >> 8),
                  static_cast<std::uint8_t>(hello.size())};
  record.insert(record.end(), hello.begin(), hello.end());
  // A complete hello of the largest size is at the front, but the record is taken up to the gather
  // limit of 16389 bytes before completeness is checked again, so it is refused.
  EXPECT_EQ(sniff_tls_sni(record), SniffResult::not_this_protocol());
}

}  // namespace
}  // namespace vexo::engine::sniffer
