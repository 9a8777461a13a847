/*
 * Checks how addresses are built, copied, written to the wire and read back, and how a session
 * turns into log text, rule names and JSON. Three small helpers build the inputs and failure
 * texts, and many tests loop over a table of cases and print the entry that failed. Names enter
 * either through socks_addr_from_host_port, which picks the IP or the name form, or through
 * SocksAddr::domain, which keeps the name form. The choice matters, because copying a literal name
 * changes its form. The tests share no state and need no order.
 */
#include "engine/session/session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexo::engine::session {
namespace {

SocksAddr addr(std::string_view host, std::uint16_t port) {
  auto a = socks_addr_from_host_port(host, port);
  EXPECT_TRUE(a) << host;
  return a ? std::move(*a) : SocksAddr{};
}

// The byte count helps to tell apart names whose control bytes do not show in a terminal.
std::string debug_name(std::string_view name) {
  return "\"" + std::string(name) + "\" (" + std::to_string(name.size()) + " bytes)";
}

// make_address throws on text that is not an IP literal, so a typing slip in a test fails it at
// once.
SocketAddr sock(std::string_view ip, std::uint16_t port) {
  return SocketAddr{boost::asio::ip::make_address(std::string(ip)), port};
}

// Only text that parses as a plain literal gives the IP form, which then prints in standard
// lower-case text. Brackets, a zone suffix or a leading zero leave a name, kept byte for byte. The
// display text alone does not reveal the form: "::1" and "[::1]" both show as "[::1]:53", so is_ip
// is checked as well.
TEST(SocksAddr, FromHostPortChoosesTheForm) {
  struct Case {
    std::string host;
    bool ip;
    std::string display;
    std::string host_text;
  };
  const std::vector<Case> cases{
      {"10.0.0.1", true, "10.0.0.1:53", "10.0.0.1"},
      {"::1", true, "[::1]:53", "::1"},
      {"2001:DB8::1", true, "[2001:db8::1]:53", "2001:db8::1"},
      {"[::1]", false, "[::1]:53", "[::1]"},
      {"fe80::1%eth0", false, "fe80::1%eth0:53", "fe80::1%eth0"},
      {"010.0.0.1", false, "010.0.0.1:53", "010.0.0.1"},
      {"Example.COM", false, "Example.COM:53", "Example.COM"},
      {"", false, ":53", ""},
  };
  for (const auto& c : cases) {
    const SocksAddr a = addr(c.host, 53);
    EXPECT_EQ(a.is_ip(), c.ip) << c.host;
    EXPECT_EQ(socks_addr_display(a), c.display);
    EXPECT_EQ(socks_addr_host(a), c.host_text);
    EXPECT_EQ(a.port(), 53);
  }
}

// The limit is inclusive: 255 bytes pass and 256 fail. Both ways of building a name are tried, so
// neither can let through a length that the wire form's single length byte cannot express.
TEST(SocksAddr, NamesLongerThan255BytesAreRefused) {
  const std::string at_limit(255, 'a');
  auto ok = socks_addr_from_host_port(at_limit, 443);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->domain_name(), at_limit);

  const std::string over(256, 'a');
  auto too_long = socks_addr_from_host_port(over, 443);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), IoError::other("domain too long"));
  EXPECT_FALSE(SocksAddr::domain(over, 443));
}

// Every reader and codec builds names through SocksAddr::domain: one that
// is not UTF-8 is refused there, so no codec is handed a name that another
// cannot write or read back.
TEST(SocksAddr, NamesThatAreNotUtf8AreRefused) {
  // A stray continuation byte, a byte UTF-8 never uses, an overlong form and a surrogate. The last
  // two look well formed to a check that only counts continuation bytes.
  const std::string cases[] = {
      std::string("\xb0", 1),
      std::string("a\xff.test"),
      std::string("\xc0\xaf"),
      std::string("\xed\xa0\x80"),
  };
  for (const auto& name : cases) {
    const auto named = SocksAddr::domain(name, 80);
    ASSERT_FALSE(named) << name;
    EXPECT_EQ(named.error(), IoError::other("invalid domain")) << name;
    const auto read = socks_addr_from_host_port(name, 80);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), IoError::other("invalid domain")) << name;
  }
  // The literal is split because a hex escape swallows every hex digit after it: written in one
  // piece, the "c" would become part of the escape.
  EXPECT_TRUE(
      SocksAddr::domain("b\xc3\xbc"
                        "cher.test",
                        80));
}

TEST(SocksAddr, CopyTurnsAnIpLiteralNameIntoTheIpForm) {
  auto direct = SocksAddr::domain("10.0.0.1", 80);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->is_domain());
  // The address can be read out of a name form without copying it first.
  EXPECT_EQ(socks_addr_ip(*direct), boost::asio::ip::make_address("10.0.0.1"));

  // This must be a copy, since only the copy constructor and copy assignment normalise.
  const SocksAddr copy = *direct;
  EXPECT_TRUE(copy.is_ip());
  EXPECT_EQ(*copy.socket_addr(), sock("10.0.0.1", 80));
  EXPECT_TRUE(socks_addr_from_address(*direct).is_ip());

  Session s;
  s.destination = std::move(*direct);  // a move keeps the form as built
  EXPECT_TRUE(s.destination.is_domain());
  // Copying a Session copies its destination member, so passing a session by value also changes a
  // literal name into the IP form.
  const Session session_copy = s;
  EXPECT_TRUE(session_copy.destination.is_ip());

  // Ordinary names are copied as they are.
  const SocksAddr name = addr("example.com", 443);
  const SocksAddr name_copy = name;
  EXPECT_EQ(name_copy, name);
  EXPECT_EQ(socks_addr_ip(name), std::nullopt);
}

TEST(SocksAddr, SocketAddressAccess) {
  const SocksAddr v6 = addr("2001:db8::1", 443);
  EXPECT_EQ(socks_addr_host(v6), "2001:db8::1");
  EXPECT_EQ(try_socket_addr(v6), sock("2001:db8::1", 443));
  EXPECT_EQ(expect_socket_addr(v6).value(), sock("2001:db8::1", 443));

  const SocksAddr name = addr("example.com", 443);
  // A name is not resolved here: it simply yields no socket address, and the variant with an error
  // names the destination it refused.
  EXPECT_EQ(try_socket_addr(name), std::nullopt);
  EXPECT_EQ(expect_socket_addr(name).error().message(), "not a socket address: example.com:443");
}

TEST(SocksAddr, WireFormRoundTripsByteExact) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    SocksAddr addr;
    Bytes wire;
  };
  // The braces copy every entry, so a literal held in the name form would arrive here as an IP
  // address. Ports are big-endian: 8080 is 0x1F90, written 0x1F, 0x90. A name's length counts
  // bytes, not characters, so the entry with one two-byte letter and ".test" has length 7.
  std::vector<Case> cases{
      {addr("192.0.2.1", 8080), {1, 192, 0, 2, 1, 0x1F, 0x90}},
      {addr("2001:db8::1", 443), {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}},
      {addr("ab.c", 80), {3, 4, 'a', 'b', '.', 'c', 0, 80}},
      {addr("", 80), {3, 0, 0, 0x50}},
      {addr("\xC3\xA9.test", 1), {3, 7, 0xC3, 0xA9, '.', 't', 'e', 's', 't', 0, 1}},
  };
  // The longest wire form: one type byte, one length byte, 255 name bytes and two port bytes, 259
  // in all.
  Bytes long_wire{3, 255};
  long_wire.insert(long_wire.end(), 255, 'x');
  long_wire.insert(long_wire.end(), {0xFF, 0xFF});
  cases.push_back({addr(std::string(255, 'x'), 65535), long_wire});

  for (const auto& c : cases) {
    Bytes out{0xEE};  // appends after what is there
    write_socks_addr(c.addr, out);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.wire) << socks_addr_display(c.addr);
    EXPECT_EQ(socks_addr_wire_size(c.addr), c.wire.size());

    // Two foreign bytes follow the address. The reader has to stop by the address's own length and
    // leave exactly these in the span.
    Bytes with_tail = c.wire;
    with_tail.insert(with_tail.end(), {9, 9});
    std::span<const std::uint8_t> buf(with_tail);
    auto read = read_socks_addr(buf);
    ASSERT_TRUE(read) << socks_addr_display(c.addr);
    EXPECT_EQ(*read, c.addr);
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), (Bytes{9, 9}));
  }
}

TEST(SocksAddr, WireFormRefusals) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes wire;
    std::string error;
  };
  // The short entries end at different points: before the type, before the address, or inside the
  // port. A five-byte name needs 2 + 5 + 2 = 9 bytes, and the two entries for it hold 7 and 8.
  const std::vector<Case> cases{
      {{}, "invalid buf"},
      {{1}, "invalid buf"},
      {{1, 127, 0, 0, 1, 0}, "invalid buf"},
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "invalid buf"},
      {{3, 5, 'a', 'b', 'c', 'd', 'e'}, "invalid buf"},
      {{3, 5, 'a', 'b', 'c', 'd', 'e', 0}, "invalid buf"},
      {{2, 1, 2, 3, 4, 0, 80}, "invalid address type"},
      {{3, 2, 0xFF, 0xFE, 0, 80}, "invalid domain"},
      {{3, 3, 0xED, 0xA0, 0x80, 0, 80}, "invalid domain"},  // a surrogate
      {{3, 2, 0xC0, 0xAF, 0, 80}, "invalid domain"},        // an overlong '/'
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> buf(c.wire);
    auto read = read_socks_addr(buf);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), IoError::other(c.error));
    // A failed read consumes nothing, so the caller still holds the whole input.
    EXPECT_EQ(buf.size(), c.wire.size());
  }
}

TEST(Session, DefaultsAndTextForm) {
  Session s;
  EXPECT_EQ(s.network, Network::Tcp);
  EXPECT_EQ(s.inbound_type, Type::Http);
  EXPECT_EQ(session_display(s), "[TCP] 0.0.0.0:0 -> 0.0.0.0:0");

  s.source = sock("192.168.1.5", 50123);
  s.destination = addr("example.com", 443);
  s.resolved_ip = boost::asio::ip::make_address("203.0.113.7");
  EXPECT_EQ(session_display(s), "[TCP] 192.168.1.5:50123 -> example.com:443[203.0.113.7]");

  Session u;
  u.network = Network::Udp;
  u.source = sock("10.0.0.2", 5353);
  u.destination = addr("192.0.2.53", 53);
  EXPECT_EQ(session_display(u), "[UDP] 10.0.0.2:5353 -> 192.0.2.53:53");
  u.source = sock("::1", 1);
  EXPECT_EQ(session_display(u), "[UDP] [::1]:1 -> 192.0.2.53:53");
}

// The sniffed host stays set while the destination changes to a name, which shows that the
// destination's own name wins rather than the value set last.
TEST(Session, DomainPrefersTheDestinationName) {
  Session s;
  s.destination = addr("198.51.100.10", 443);
  EXPECT_EQ(session_domain(s), std::nullopt);
  s.sniffed_host = "sniffed.test";
  EXPECT_EQ(session_domain(s), "sniffed.test");
  s.destination = addr("named.test", 443);
  EXPECT_EQ(session_domain(s), "named.test");
}

// Exactly one dot goes, so two dots leave one. A lone "." gives an empty name, which is still a
// value and differs from the nullopt of a session without any name.
TEST(Session, DomainDropsOneTrailingDot) {
  Session s;
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"x.blocked.test.", "x.blocked.test"},
      {"x.blocked.test", "x.blocked.test"},
      {"x.blocked.test..", "x.blocked.test."},
      {".", ""},
  };
  for (const auto& [name, want] : cases) {
    s.destination = SocksAddr::domain(name, 443).value();
    EXPECT_EQ(session_domain(s), want) << name;
  }
  s.destination = addr("198.51.100.10", 443);
  // The sniffed host is trimmed in the same way as a destination name.
  s.sniffed_host = "sniffed.test.";
  EXPECT_EQ(session_domain(s), "sniffed.test");
}

TEST(DestinationName, RefusesEmptyNamesAndControlBytes) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The entries with a NUL pass an explicit length; built from the bare literal, the string would
  // end before the NUL and the case would test nothing.
  const std::vector<Case> cases{
      {"example.com", ""},
      {"b\xc3\xbc\x63her.example", ""},
      {"x.example.", ""},
      {"under_score-dash.example", ""},
      {std::string(255, 'a'), ""},
      {"", "empty domain"},
      {std::string("localhost\0.example", 19), "invalid domain"},
      {std::string("x.blocked.test\0", 15), "invalid domain"},
      {"a\nb.example", "invalid domain"},
      {"a\rb.example", "invalid domain"},
      {"tab\t.example", "invalid domain"},
      {"del\x7f.example", "invalid domain"},
      {"esc\x1b.example", "invalid domain"},
  };
  for (const auto& c : cases) {
    const auto checked = check_destination_name(c.name);
    // Building the name form succeeds even for the refused names: SocksAddr::domain checks only
    // length and encoding, and value() would throw if it refused. Rejecting a destination is a
    // separate step that the inbound has to take.
    auto name_form = SocksAddr::domain(c.name, 80).value();
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << debug_name(c.name);
      EXPECT_TRUE(check_destination(name_form)) << debug_name(c.name);
    } else {
      ASSERT_FALSE(checked) << debug_name(c.name);
      EXPECT_EQ(checked.error().message(), c.error) << debug_name(c.name);
      EXPECT_EQ(checked.error().kind(), IoErrorKind::InvalidData);
      EXPECT_FALSE(check_destination(name_form)) << debug_name(c.name);
    }
  }
  // An IP form passes whatever its address is, here an IPv4-mapped loopback, because only names
  // are examined.
  EXPECT_TRUE(check_destination(addr("::ffff:127.0.0.1", 80)));
}

// The newline becomes the four characters \x0a, so a name chosen by a client cannot start a log
// line of its own. The session's text form has to escape it too.
TEST(SocksAddr, DisplayEscapesControlBytesOfTheName) {
  const auto forged = SocksAddr::domain("a.test\n[INFO] forged line", 80).value();
  EXPECT_EQ(socks_addr_display(forged), "a.test\\x0a[INFO] forged line:80");
  Session s;
  s.source = sock("192.0.2.1", 5000);
  s.destination = forged;
  EXPECT_EQ(session_display(s), "[TCP] 192.0.2.1:5000 -> a.test\\x0a[INFO] forged line:80");
}

TEST(Session, EnumTexts) {
  EXPECT_EQ(network_text(Network::Udp), "UDP");
  EXPECT_EQ(network_name(Network::Udp), "Udp");
  const std::vector<std::pair<Type, std::string_view>> types{
      {Type::Http, "Http"},     {Type::HttpConnect, "HttpConnect"}, {Type::Socks5, "Socks5"}, {Type::Tun, "Tun"},
      {Type::Tunnel, "Tunnel"}, {Type::Shadowsocks, "Shadowsocks"}, {Type::Anytls, "Anytls"}, {Type::Ignore, "Ignore"},
  };
  for (const auto& [type, text] : types) EXPECT_EQ(type_name(type), text);
}

TEST(Session, MetadataMap) {
  Session s;
  s.inbound_type = Type::Tun;
  s.source = sock("10.0.0.2", 40000);
  s.destination = addr("name.test", 443);
  auto m = session_metadata_map(s);
  // ordered_json compares members in sequence, so this also fixes their order. Unknown asn and
  // traffic_stats appear as null, whereas inboundUser is left out altogether.
  EXPECT_EQ(m, nlohmann::ordered_json::parse(R"({"network":"Tcp","type":"Tun","sourceIP":"10.0.0.2",
      "sourcePort":40000,"destinationIP":"","destinationPort":443,"host":"name.test","asn":null,
      "traffic_stats":null})"));
  EXPECT_FALSE(m.contains("inboundUser"));

  s.destination = addr("198.51.100.10", 443);
  s.sniffed_host = "sniffed.test";
  m = session_metadata_map(s);
  EXPECT_EQ(m["destinationIP"], "198.51.100.10");
  EXPECT_EQ(m["host"], "sniffed.test");
  EXPECT_TRUE(m["asn"].is_null());

  // Without a sniffed host, "host" falls back to the destination's IP text. "destinationIP"
  // prefers the resolved address and appends the asn in parentheses.
  s.sniffed_host.reset();
  s.network = Network::Udp;
  s.resolved_ip = boost::asio::ip::make_address("2001:db8::7");
  s.asn = "AS64500 Example";
  s.inbound_user = "alice";
  s.traffic_stats = TrafficStats{10, 20, std::chrono::milliseconds(1500), 1.5, 2.0, 0.25, true};
  m = session_metadata_map(s);
  EXPECT_EQ(m["network"], "Udp");
  EXPECT_EQ(m["destinationIP"], "2001:db8::7(AS64500 Example)");
  EXPECT_EQ(m["host"], "198.51.100.10");
  EXPECT_EQ(m["asn"], "AS64500 Example");
  EXPECT_EQ(m["inboundUser"], "alice");
  // Comparing the dumped text also pins the member order and number format. The duration is split
  // into whole seconds and the rest: 1500 ms gives secs 1 and nanos 500000000.
  EXPECT_EQ(m["traffic_stats"].dump(),
            R"({"bytes_uploaded":10,"bytes_downloaded":20,"connection_duration":{"secs":1,"nanos":500000000},)"
            R"("average_throughput":1.5,"peak_throughput":2.0,"request_frequency":0.25,"is_bidirectional":true})");
}

TEST(Session, ProcessPathIsSetOnceAndSharedByLaterCopies) {
  Session s;
  // Copied before the lookup's answer exists, so it has nothing to share and stays unset later.
  const Session before = s;
  EXPECT_TRUE(s.process_path.set(std::string("/usr/bin/curl")));
  EXPECT_FALSE(s.process_path.set(std::nullopt));
  EXPECT_EQ(**s.process_path.get(), "/usr/bin/curl");
  EXPECT_FALSE(before.process_path.is_set());

  const Session after = s;
  // Equal pointers show that the copy shares the stored answer instead of holding its own string.
  EXPECT_EQ(after.process_path.get(), s.process_path.get());

  Session none;
  // "No owner found" counts as an answer: the path becomes set and holds nullopt, which differs
  // from a lookup that has not run.
  EXPECT_TRUE(none.process_path.set(std::nullopt));
  ASSERT_TRUE(none.process_path.is_set());
  EXPECT_EQ(*none.process_path.get(), std::nullopt);
}

TEST(IoError, KindFollowsTheErrorCode) {
  const auto e = IoError::from_error_code(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(e.kind(), IoErrorKind::ConnectionRefused);
  EXPECT_FALSE(e.message().empty());
  // An error code without a matching kind falls back to Other.
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::bad_message)).kind(), IoErrorKind::Other);
}

}  // namespace
}  // namespace vexo::engine::session
