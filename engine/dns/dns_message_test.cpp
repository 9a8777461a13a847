/*
 * Exercises the DNS message decoder and encoder, the text form of names and the texts of errors.
 * Small helpers build wire bytes by hand, so the decoder is judged on input the encoder had no
 * part in. The encoder is judged through the decoder: a message is built from records, encoded and
 * read back, and must equal what went in. Several limits are tested on both sides, with the
 * largest value that passes and the first that fails.
 */
#include "engine/dns/dns_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vexo::engine::dns {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;

// Hex digits, spaces ignored; 'text' pieces go in as their bytes.
Bytes hex(std::string_view digits) {
  Bytes out;
  std::string pair;
  for (char c : digits) {
    if (c == ' ') continue;
    pair.push_back(c);
    if (pair.size() == 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
      pair.clear();
    }
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A name that fails to parse is reported without stopping the test, and a default name is returned
// so the caller's expression still has a value.
DnsName name(std::string_view text) {
  auto n = DnsName::parse(text);
  EXPECT_TRUE(n) << text;
  return n.value_or(DnsName());
}

// A response for www.example.org: a CNAME to web.example.org (its data
// compressed against the question) and an A record whose owner points into
// that data.
Bytes compressed_response() {
  // A pointer is two top bits 11 and a 14-bit offset from the start of the message. c00c is offset
  // 12, the question's name; c010 is offset 16, past the length byte and www, so web plus that
  // pointer reads web.example.org. c02d is offset 45, the CNAME's data. Resizing an earlier piece
  // means working these out again.
  return cat({hex("1234 8180 0001 0002 0000 0000"), hex("03"), text("www"), hex("07"), text("example"), hex("03"),
              text("org"), hex("00"),                                                    // 12..28
              hex("0001 0001"),                                                          // 29
              hex("c00c 0005 0001 0000012c 0006"), hex("03"), text("web"), hex("c010"),  // 33, data at 45
              hex("c02d 0001 0001 0000003c 0004 c0000207")});                            // 51
}

TEST(DnsDecode, ReadsACompressedResponse) {
  const auto m = decode_dns_message(compressed_response());
  ASSERT_TRUE(m) << dns_error_text(m.error());
  const auto& h = m->header;
  EXPECT_EQ(h.id, 0x1234);
  EXPECT_TRUE(h.qr && h.rd && h.ra);
  EXPECT_FALSE(h.aa || h.tc || h.ad || h.cd);
  EXPECT_EQ(h.opcode, 0);
  EXPECT_EQ(h.rcode, rcode::NOERROR);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (DnsQuestion{name("www.example.org."), rtype::A, rclass::IN}));
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].ttl, 300u);
  EXPECT_EQ(m->answers[0].target(), name("web.example.org."));
  // Stored decompressed: the data no longer needs the message.
  EXPECT_EQ(m->answers[0].rdata,
            cat({hex("03"), text("web"), hex("07"), text("example"), hex("03"), text("org"), hex("00")}));
  EXPECT_EQ(m->answers[1].name, name("web.example.org."));
  EXPECT_EQ(m->answers[1].a(), make_address_v4("192.0.2.7"));
  EXPECT_EQ(m->answers[1].ttl, 60u);
  EXPECT_FALSE(m->answers[1].aaaa());
  EXPECT_FALSE(m->answers[1].target());
}

TEST(DnsDecode, EveryCutOfAMessageIsACleanError) {
  const Bytes whole = compressed_response();
  // The message ends exactly with its last record, so each prefix, from 0 to 66 bytes, is short of
  // the header or of something the header's counts promise.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(decode_dns_message(std::span(whole).first(n))) << "cut at " << n;
  }
  // Bytes after the last record are not the codec's business.
  EXPECT_TRUE(decode_dns_message(cat({whole, hex("00 00 00")})));
}

// A query header with `qd` questions and the given other counts.
Bytes header(int qd, int an = 0, int ns = 0, int ar = 0) {
  // Each count goes into the low byte of its 16-bit field, so it can be at most 255. The flag
  // bytes 1, 0 set RD alone.
  return Bytes{0, 1,
               1, 0,
               0, static_cast<std::uint8_t>(qd),
               0, static_cast<std::uint8_t>(an),
               0, static_cast<std::uint8_t>(ns),
               0, static_cast<std::uint8_t>(ar)};
}

// Questions whose names each point at the one before: the last one's name
// is `n` hops away from the root it ends in.
Bytes pointer_chain(int n) {
  Bytes out = header(0);
  out[4] = static_cast<std::uint8_t>((n + 1) >> 8);
  out[5] = static_cast<std::uint8_t>(n + 1);
  std::size_t previous = out.size();
  // The first question is the root name, five bytes at offset 12. The next, at 17, starts with
  // c00c, the one after it, at 23, with c011, and so on every six bytes.
  out.insert(out.end(), {0, 0, 1, 0, 1});
  for (int i = 0; i < n; ++i) {
    const std::size_t here = out.size();
    out.insert(out.end(),
               {static_cast<std::uint8_t>(0xc0 | previous >> 8), static_cast<std::uint8_t>(previous), 0, 1, 0, 1});
    previous = here;
  }
  return out;
}

TEST(DnsDecode, RefusesMalformedMessages) {
  const Bytes label63(63, 'a');
  Bytes long_name;
  // Four labels of 63 bytes, each with its length byte 3f, come to 256 bytes before the root byte,
  // already over the limit of 255.
  for (int i = 0; i < 4; ++i) long_name = cat({long_name, hex("3f"), label63});
  struct Case {
    const char* what;
    Bytes wire;
    DnsError error;
  };
  // With header(1) the name starts at offset 12. There c00c points at itself, 0161 c00c returns to
  // its own first label without end, and c00e points at the byte right after the pointer, refused
  // although a valid root name stands there. In the CNAME whose name runs past its data, the root
  // byte is in the message but outside the two bytes the record declares.
  const std::vector<Case> cases{
      {"short header", hex("0001 0100 0000 0000 0000 00"), DnsError::truncated},
      {"pointer to itself", cat({header(1), hex("c00c 0001 0001")}), DnsError::pointer_loop},
      {"pointer back into its own labels", cat({header(1), hex("0161 c00c 0001 0001")}), DnsError::pointer_loop},
      {"pointer forward", cat({header(1), hex("c00e 00 0001 0001")}), DnsError::pointer_forward},
      {"pointer past the end", cat({header(1), hex("c0ff 0001 0001")}), DnsError::pointer_forward},
      {"too many pointer hops", pointer_chain(128), DnsError::pointer_loop},
      {"label type 01", cat({header(1), hex("4000 0001 0001")}), DnsError::bad_label},
      {"label type 10", cat({header(1), hex("8000 0001 0001")}), DnsError::bad_label},
      {"name over 255 bytes", cat({header(1), long_name, hex("00 0001 0001")}), DnsError::name_too_long},
      {"answer count past the message", cat({header(0, 0xff), hex("00 0001 0001 00000000 0000")}),
       DnsError::count_too_large},
      {"question count past the message", cat({header(2), hex("00 0001 0001")}), DnsError::count_too_large},
      {"record data past the end", cat({header(0, 1), hex("00 0001 0001 00000000 0005 01020304")}),
       DnsError::truncated},
      {"A of 3 bytes", cat({header(0, 1), hex("00 0001 0001 00000000 0003 010203")}), DnsError::bad_rdata},
      {"CNAME name past its data", cat({header(0, 1), hex("00 0005 0001 00000000 0002 0161 00")}), DnsError::bad_rdata},
      {"CNAME with bytes after its name", cat({header(0, 1), hex("00 0005 0001 00000000 0002 00 00")}),
       DnsError::bad_rdata},
      {"SOA without its numbers", cat({header(0, 1), hex("00 0006 0001 00000000 0002 00 00")}), DnsError::bad_rdata},
      {"TXT string past its data", cat({header(0, 1), hex("00 0010 0001 00000000 0002 0561")}), DnsError::bad_rdata},
      {"OPT option past its data", cat({header(0, 0, 0, 1), hex("00 0029 1000 00000000 0005 000a 0004 01")}),
       DnsError::bad_rdata},
  };
  // Counts the remaining bytes cannot hold give count_too_large, not truncated: two questions need
  // at least ten bytes and only five follow. The assertion stops the test on a message that
  // decodes, as there is then no error to read.
  for (const auto& c : cases) {
    const auto m = decode_dns_message(c.wire);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what << ": " << dns_error_text(m.error());
  }
  // The limits themselves pass: a chain of 127 hops, a name of 255 bytes.
  EXPECT_TRUE(decode_dns_message(pointer_chain(127)));
  const Bytes three = Bytes(long_name.begin(), long_name.begin() + 3 * 64);
  // Three labels take 3 * 64 = 192 bytes, the last one 1 + 61, and the root byte brings the name
  // to 255.
  const Bytes name255 = cat({three, hex("3d"), Bytes(61, 'b'), hex("00")});
  ASSERT_EQ(name255.size(), 255u);
  const auto at_limit = decode_dns_message(cat({header(1), name255, hex("0001 0001")}));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->questions[0].name.wire_length(), 255u);
}

// One message with its header flags set and records of many kinds, so that a field lost or swapped
// on the way out or back shows up as inequality.
DnsMessage every_kind() {
  DnsMessage m;
  m.header = DnsHeader{.id = 0xbeef,
                       .qr = true,
                       .opcode = 2,
                       .aa = true,
                       .tc = true,
                       .rd = true,
                       .ra = true,
                       .ad = true,
                       .cd = true,
                       .rcode = rcode::NXDOMAIN};
  const DnsName owner = name("Mail.Example.org.");
  m.questions.push_back({owner, rtype::MX, rclass::IN});
  m.answers.push_back(DnsRecord::make_mx(owner, 10, {5, name("mx.example.org.")}));
  m.answers.push_back(DnsRecord::make_name(rtype::CNAME, name("alias.example.org."), 20, owner));
  m.answers.push_back(DnsRecord::make_a(name("mx.example.org."), 30, make_address_v4("192.0.2.1")));
  m.answers.push_back(DnsRecord::make_aaaa(name("mx.example.org."), 40, make_address_v6("2001:db8::1")));
  m.answers.push_back(DnsRecord::make_txt(owner, 50, {"v=spf1 -all", "", std::string(255, 'x')}));
  m.answers.push_back(DnsRecord::make_name(rtype::PTR, name("1.2.0.192.in-addr.arpa."), 60, name("mx.example.org.")));
  // The first two bytes look like a pointer to offset 12; a codec that expanded them would change
  // the data and fail the comparison.
  m.answers.push_back(DnsRecord{owner, 99, rclass::IN, 70, hex("c00c 0102")});  // unknown: bytes as they are
  m.authorities.push_back(DnsRecord::make_name(rtype::NS, name("example.org."), 80, name("ns1.example.org.")));
  m.authorities.push_back(DnsRecord::make_soa(
      name("example.org."), 90, {name("ns1.example.org."), name("hostmaster.example.org."), 1, 2, 3, 4, 5}));
  m.additionals.push_back(DnsRecord::make_opt({.udp_size = 1232,
                                               .extended_rcode = 1,
                                               .version = 0,
                                               .dnssec_ok = true,
                                               .options = hex("000a 0008 0102030405060708")}));
  return m;
}

TEST(DnsEncode, RoundTripsEveryKindWithAndWithoutCompression) {
  const DnsMessage m = every_kind();
  const auto packed = encode_dns_message(m);
  const auto plain = encode_dns_message(m, {.compress = false});
  ASSERT_TRUE(packed && plain);
  EXPECT_LT(packed->size(), plain->size());
  for (const Bytes* wire : {&*packed, &*plain}) {
    const auto back = decode_dns_message(*wire);
    ASSERT_TRUE(back) << dns_error_text(back.error());
    EXPECT_EQ(*back, m);
    // Name equality ignores ASCII case, so the comparison above would miss a changed capital; the
    // printed text does not.
    EXPECT_EQ(back->questions[0].name.to_string(), "Mail.Example.org.");  // case kept
  }

  const auto& a = m.answers;
  EXPECT_EQ(a[0].mx()->preference, 5);
  EXPECT_EQ(a[0].mx()->exchange, name("mx.example.org."));
  EXPECT_EQ(a[1].target(), name("mail.example.org."));
  EXPECT_EQ(a[3].aaaa(), make_address_v6("2001:db8::1"));
  EXPECT_EQ(a[4].txt(), (std::vector<std::string>{"v=spf1 -all", "", std::string(255, 'x')}));
  EXPECT_EQ(a[5].target(), name("mx.example.org."));
  const auto soa = m.authorities[1].soa();
  ASSERT_TRUE(soa);
  EXPECT_EQ(soa->rname, name("hostmaster.example.org."));
  EXPECT_EQ(std::vector<std::uint32_t>({soa->serial, soa->refresh, soa->retry, soa->expire, soa->minimum}),
            std::vector<std::uint32_t>({1, 2, 3, 4, 5}));
  const auto edns = m.edns();
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->udp_size, 1232);
  EXPECT_TRUE(edns->dnssec_ok);
  // Code and length take two bytes each and the value eight: 2 + 2 + 8 = 12.
  EXPECT_EQ(edns->options.size(), 12u);
  // The OPT record supplies the upper bits and the header the lower four: 1 << 4 | 3 = 0x13,
  // NXDOMAIN being 3.
  EXPECT_EQ(m.full_rcode(), 0x13);
  EXPECT_FALSE(a[0].a() || a[2].mx() || a[3].txt() || a[4].soa() || a[0].edns());
}

// Each name one label longer than the one before: compressed, the longest
// is a chain of a pointer per label, which the decoder must still follow.
TEST(DnsEncode, NamesThatExtendOneAnotherDecodeAgain) {
  DnsMessage m;
  std::vector<std::string> labels;
  // The last name has 127 one-byte labels, 127 * 2 + 1 = 255 bytes written out, the longest
  // allowed. Compressed, it passes through 126 pointers, one below the limit of 127 hops.
  for (int i = 0; i < 127; ++i) {
    labels.push_back("x");
    m.questions.push_back({DnsName(labels), rtype::A, rclass::IN});
  }
  const auto wire = encode_dns_message(m);
  ASSERT_TRUE(wire);
  // The first question is 2 + 1 + 4 = 7 bytes: label, root, then type and class. A later one is 2
  // + 2 + 4 = 8 only if the encoder reuses the whole name before it.
  EXPECT_EQ(wire->size(), 12u + 7 + 126 * 8);  // after the first, a label and a pointer each
  const auto back = decode_dns_message(*wire);
  ASSERT_TRUE(back) << dns_error_text(back.error());
  EXPECT_EQ(*back, m);
}

TEST(DnsEncode, RefusesWhatCannotBeEncoded) {
  struct Case {
    const char* what;
    DnsName name;
    DnsError error;
  };
  // A name built from a label list is not checked the way parse checks text, so the encoder has to
  // refuse these. The second is 3 * 64 + 63 + 1 = 256 bytes, one too many.
  const std::vector<Case> cases{
      {"label of 64 bytes", DnsName({std::string(64, 'a'), "org"}), DnsError::label_too_long},
      {"name of 256 bytes",
       DnsName({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(62, 'd')}),
       DnsError::name_too_long},
      {"empty label inside", DnsName({"a", "", "org"}), DnsError::empty_label},
  };
  for (const auto& c : cases) {
    for (bool compress : {true, false}) {
      DnsMessage m;
      m.questions.push_back({c.name, rtype::A, rclass::IN});
      const auto wire = encode_dns_message(m, {.compress = compress});
      ASSERT_FALSE(wire) << c.what;
      EXPECT_EQ(wire.error(), c.error) << c.what;
      // The same name inside a CNAME's data.
      m.questions.clear();
      m.answers.push_back(DnsRecord::make_name(rtype::CNAME, name("x."), 1, c.name));
      EXPECT_FALSE(encode_dns_message(m, {.compress = compress})) << c.what;
    }
  }
  DnsMessage m;
  // The op code field has four bits, so 15 is the largest that fits, and 16 is refused rather than
  // cut to 0.
  m.header.opcode = 16;
  EXPECT_EQ(encode_dns_message(m).error(), DnsError::too_large);
  m.header.opcode = 0;
  // An MX record needs a two-byte preference and a name. Filling the struct directly, without
  // make_mx, brings a single byte of data to the encoder.
  m.answers.push_back(DnsRecord{name("x."), rtype::MX, rclass::IN, 1, hex("00")});
  EXPECT_EQ(encode_dns_message(m).error(), DnsError::bad_rdata);
}

TEST(DnsName, ParsesAndPrintsPresentationText) {
  struct Case {
    std::string text;
    std::vector<std::string> labels;
    bool fqdn;
    std::string printed;
  };
  // A backslash with three decimal digits stands for that byte, so \065 is A; before another
  // character it stands for the character itself. Printing escapes only where needed, which is why
  // \q comes back as plain q. The bytes 0 and 255 are given with a length, since a C string would
  // end at the 0.
  const std::vector<Case> cases{
      {"example.org", {"example", "org"}, false, "example.org"},
      {"example.org.", {"example", "org"}, true, "example.org."},
      {".", {}, true, "."},
      {"Ex\\.ample.org", {"Ex.ample", "org"}, false, "Ex\\.ample.org"},
      {"\\065bc.", {"Abc"}, true, "Abc."},
      {"a\\032b", {"a b"}, false, "a\\032b"},
      {"a\\\\b", {"a\\b"}, false, "a\\\\b"},
      {"\\000\\255", {std::string("\0\xff", 2)}, false, "\\000\\255"},
      {"\\q", {"q"}, false, "q"},
  };
  for (const auto& c : cases) {
    const auto n = DnsName::parse(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->labels(), c.labels) << c.text;
    EXPECT_EQ(n->fqdn(), c.fqdn) << c.text;
    EXPECT_EQ(n->to_string(), c.printed) << c.text;
    EXPECT_EQ(DnsName::parse(n->to_string()), n) << c.text;
  }
}

TEST(DnsName, RefusesBadPresentationText) {
  const std::string l63(63, 'a');
  // Empty text is an error, while a single dot is the root. A decimal escape needs three digits
  // and a value up to 255. The long name has no final dot, yet the root byte counts: 3 * 64 + 63 +
  // 1 = 256.
  const std::vector<std::pair<std::string, DnsError>> cases{
      {"", DnsError::empty_label},
      {"a..b", DnsError::empty_label},
      {".a", DnsError::empty_label},
      {"a.b..", DnsError::empty_label},
      {"a\\", DnsError::bad_escape},
      {"a\\25", DnsError::bad_escape},
      {"a\\2x5", DnsError::bad_escape},
      {"\\256", DnsError::bad_escape},
      {std::string(64, 'a') + ".org", DnsError::label_too_long},
      {l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b'), DnsError::name_too_long},
  };
  for (const auto& [text, error] : cases) {
    const auto n = DnsName::parse(text);
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error(), error) << text;
  }
  EXPECT_TRUE(DnsName::parse(l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b')));
}

TEST(DnsName, ComparesIgnoringAsciiCase) {
  EXPECT_EQ(name("WWW.Example.ORG"), name("www.example.org"));
  EXPECT_NE(name("www.example.org"), name("www.example.org."));
  EXPECT_NE(name("www.example.org"), name("www.example.com"));
  EXPECT_NE(name("www.example"), name("www.example.org"));
  // The bytes C4 and E4 differ in the same bit as A and a, so folding by that bit alone would make
  // these names equal.
  EXPECT_NE(name("\\196"), name("\\228"));  // not ASCII: only the exact byte is the same
}

TEST(DnsName, Normalises) {
  // Final dots go and ASCII capitals become small, while inner dots and bytes above 127 stay. The
  // literal is split after \x84 because a B straight after it would be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Example.ORG..", "example.org"},
      {"example.org", "example.org"},
      {".", ""},
      {"", ""},
      {"A..B.", "a..b"},
      {"\xc3\x84"
       "B.c.",
       "\xc3\x84"
       "b.c"},
      {"_Srv-1.X", "_srv-1.x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_dns_name(in), out) << in;
}

TEST(DnsError, HasTexts) {
  // The texts are compared word for word, so rewording one means changing it here too.
  EXPECT_EQ(dns_error_text(DnsError::pointer_loop), "compression pointer loop");
  EXPECT_EQ(dns_error_text(DnsError::truncated), "message truncated");
}

}  // namespace
}  // namespace vexo::engine::dns
