#include "platform/linux/dbus_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vexo::platform::dbus {
namespace {

constexpr std::uint8_t kMethodCall = 1;
constexpr std::uint8_t kMethodReturn = 2;
constexpr std::uint8_t kError = 3;
constexpr std::uint8_t kFieldPath = 1;
constexpr std::uint8_t kFieldInterface = 2;
constexpr std::uint8_t kFieldMember = 3;
constexpr std::uint8_t kFieldErrorName = 4;
constexpr std::uint8_t kFieldReplySerial = 5;
constexpr std::uint8_t kFieldDestination = 6;
constexpr std::uint8_t kFieldSignature = 8;
// D-Bus's own limit on one message.
constexpr std::size_t kMaxMessage = 128u * 1024 * 1024;
// libdbus's default reply wait: a service that never answers must not hold
// the caller (the TUN start) for good.
constexpr int kReplyWaitMs = 25000;

SocketError error_of(std::string what, int code) { return SocketError{what + ": " + std::strerror(code), code}; }

std::size_t padded(std::size_t offset, std::size_t to) { return (offset + to - 1) / to * to; }

std::uint32_t read_u32(const std::uint8_t* p) {
  std::uint32_t value = 0;
  std::memcpy(&value, p, 4);
  return value;
}

// Reads the values of a message's header fields and body.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t end)
      : data_(data), offset_(offset), end_(end) {}
  bool align(std::size_t to) {
    offset_ = padded(offset_, to);
    return offset_ <= end_;
  }
  std::optional<std::uint8_t> byte() {
    if (offset_ + 1 > end_) return std::nullopt;
    return data_[offset_++];
  }
  std::optional<std::uint32_t> u32() {
    if (!align(4) || offset_ + 4 > end_) return std::nullopt;
    auto value = read_u32(data_.data() + offset_);
    offset_ += 4;
    return value;
  }
  std::optional<std::string> string() {
    auto size = u32();
    if (!size || *size > end_ - offset_ || end_ - offset_ - *size < 1) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(data_.data() + offset_), *size);
    offset_ += *size + 1;
    return text;
  }
  std::optional<std::string> signature() {
    auto size = byte();
    if (!size || *size > end_ - offset_ || end_ - offset_ - *size < 1) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(data_.data() + offset_), *size);
    offset_ += *size + 1;
    return text;
  }
  std::size_t offset() const { return offset_; }

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t offset_;
  std::size_t end_;
};

struct Header {
  std::uint8_t type = 0;
  std::uint32_t reply_serial = 0;
  std::string error_name;
  std::string signature;
  std::vector<std::uint8_t> body;
};

std::expected<Header, SocketError> parse(const std::vector<std::uint8_t>& message) {
  auto bad = [] { return std::unexpected(SocketError{"malformed D-Bus message", EBADMSG}); };
  Header header;
  header.type = message[1];
  const std::uint32_t body_size = read_u32(message.data() + 4);
  const std::uint32_t fields_size = read_u32(message.data() + 12);
  const std::size_t fields_end = 16 + static_cast<std::size_t>(fields_size);
  Reader fields(message, 16, fields_end);
  while (fields.offset() < fields_end) {
    if (!fields.align(8)) return bad();
    if (fields.offset() >= fields_end) break;
    auto code = fields.byte();
    auto sig = fields.signature();
    if (!code || !sig || sig->size() != 1) return bad();
    switch ((*sig)[0]) {
      case 's':
      case 'o': {
        auto text = fields.string();
        if (!text) return bad();
        if (*code == kFieldErrorName) header.error_name = std::move(*text);
        break;
      }
      case 'g': {
        auto text = fields.signature();
        if (!text) return bad();
        if (*code == kFieldSignature) header.signature = std::move(*text);
        break;
      }
      case 'u': {
        auto value = fields.u32();
        if (!value) return bad();
        if (*code == kFieldReplySerial) header.reply_serial = *value;
        break;
      }
      default:
        return bad();
    }
  }
  const std::size_t body_start = padded(fields_end, 8);
  if (body_start + body_size != message.size()) return bad();
  header.body.assign(message.begin() + static_cast<std::ptrdiff_t>(body_start), message.end());
  return header;
}

// The value of `key` in one address entry ("unix:path=/x,guid=..."), with
// D-Bus's %-escapes undone.
std::optional<std::string> address_value(std::string_view entry, std::string_view key) {
  auto colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != key) continue;
    std::string value;
    std::string_view raw = pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size()) {
        value.push_back(static_cast<char>(std::strtol(std::string(raw.substr(i + 1, 2)).c_str(), nullptr, 16)));
        i += 2;
      } else {
        value.push_back(raw[i]);
      }
    }
    return value;
  }
  return std::nullopt;
}

std::expected<UniqueFd, SocketError> connect_entry(std::string_view entry) {
  if (!entry.starts_with("unix:"))
    return std::unexpected(SocketError{"unsupported D-Bus address " + std::string(entry), EAFNOSUPPORT});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t size = 0;
  if (auto path = address_value(entry, "path")) {
    if (path->size() >= sizeof addr.sun_path)
      return std::unexpected(SocketError{"D-Bus socket path too long", ENAMETOOLONG});
    std::memcpy(addr.sun_path, path->data(), path->size());
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + 1);
  } else if (auto name = address_value(entry, "abstract")) {
    if (name->size() + 1 > sizeof addr.sun_path)
      return std::unexpected(SocketError{"D-Bus socket name too long", ENAMETOOLONG});
    std::memcpy(addr.sun_path + 1, name->data(), name->size());
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
  } else {
    return std::unexpected(SocketError{"unsupported D-Bus address " + std::string(entry), EAFNOSUPPORT});
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(error_of("D-Bus socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
    return std::unexpected(error_of("connect to D-Bus at " + std::string(entry), errno));
  }
  return fd;
}

std::expected<void, SocketError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(error_of("write to D-Bus", n < 0 ? errno : EPIPE));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, SocketError> read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kReplyWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::unexpected(SocketError{"no answer on D-Bus", ETIMEDOUT});
    if (ready < 0) return std::unexpected(error_of("wait for D-Bus", errno));
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_of("read from D-Bus", errno));
    if (n == 0) return std::unexpected(SocketError{"D-Bus closed the connection", ECONNRESET});
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// One line of the authentication exchange, without its "\r\n".
std::expected<std::string, SocketError> read_line(int fd) {
  std::string line;
  while (!line.ends_with("\r\n")) {
    if (line.size() > 4096) return std::unexpected(SocketError{"D-Bus authentication line too long", EPROTO});
    std::uint8_t c = 0;
    if (auto got = read_exact(fd, &c, 1); !got) return std::unexpected(got.error());
    line.push_back(static_cast<char>(c));
  }
  line.resize(line.size() - 2);
  return line;
}

std::expected<void, SocketError> authenticate(int fd) {
  std::string uid = std::to_string(::geteuid());
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : uid) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
  if (auto sent = write_all(fd, reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()); !sent) {
    return sent;
  }
  auto answer = read_line(fd);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->starts_with("OK "))
    return std::unexpected(SocketError{"D-Bus refused authentication: " + *answer, EACCES});
  static constexpr std::string_view kBegin = "BEGIN\r\n";
  return write_all(fd, reinterpret_cast<const std::uint8_t*>(kBegin.data()), kBegin.size());
}

}  // namespace

std::string system_bus_address() {
  if (const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); set && *set) return set;
  return "unix:path=/run/dbus/system_bus_socket";
}

void Body::align(std::size_t to) { data_.resize(padded(base_ + data_.size(), to) - base_, 0); }

Body& Body::raw(std::span<const std::uint8_t> bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return *this;
}

void Body::put_u32(std::uint32_t value) {
  align(4);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  data_.insert(data_.end(), p, p + 4);
}

Body& Body::i32(std::int32_t value) {
  put_u32(static_cast<std::uint32_t>(value));
  return *this;
}
Body& Body::u32(std::uint32_t value) {
  put_u32(value);
  return *this;
}
Body& Body::boolean(bool value) {
  put_u32(value ? 1 : 0);
  return *this;
}
Body& Body::string(std::string_view value) {
  put_u32(static_cast<std::uint32_t>(value.size()));
  data_.insert(data_.end(), value.begin(), value.end());
  data_.push_back(0);
  return *this;
}
Body& Body::bytes(const std::uint8_t* data, std::size_t size) {
  put_u32(static_cast<std::uint32_t>(size));
  if (size > 0) data_.insert(data_.end(), data, data + size);
  return *this;
}
Body& Body::open_array(std::size_t element_alignment) {
  put_u32(0);
  const std::size_t length_at = data_.size() - 4;
  // The padding before the first element does not count in the length.
  align(element_alignment);
  arrays_.emplace_back(length_at, data_.size());
  return *this;
}
Body& Body::close_array() {
  auto [length_at, start] = arrays_.back();
  arrays_.pop_back();
  auto length = static_cast<std::uint32_t>(data_.size() - start);
  std::memcpy(data_.data() + length_at, &length, 4);
  return *this;
}
Body& Body::open_struct() {
  align(8);
  return *this;
}

std::expected<bool, SocketError> Reply::first_boolean() const {
  if (signature.empty() || signature[0] != 'b' || body.size() < 4) {
    return std::unexpected(SocketError{"unexpected D-Bus reply (signature \"" + signature + "\")", EBADMSG});
  }
  return read_u32(body.data()) != 0;
}

std::expected<Connection, SocketError> Connection::open(std::string_view address) {
  SocketError last{"empty D-Bus address", EINVAL};
  while (!address.empty()) {
    auto semicolon = address.find(';');
    std::string_view entry = address.substr(0, semicolon);
    address = semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
    if (entry.empty()) continue;
    auto fd = connect_entry(entry);
    if (!fd) {
      last = fd.error();
      continue;
    }
    if (auto authed = authenticate(fd->get()); !authed) return std::unexpected(authed.error());
    Connection connection(std::move(*fd));
    auto hello = connection.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "",
                                 Body());
    if (!hello) return std::unexpected(SocketError{"D-Bus Hello: " + hello.error().text(), EPROTO});
    return connection;
  }
  return std::unexpected(last);
}

std::expected<void, SocketError> Connection::send(const std::vector<std::uint8_t>& message) {
  return write_all(fd_.get(), message.data(), message.size());
}

std::expected<std::vector<std::uint8_t>, SocketError> Connection::receive() {
  std::vector<std::uint8_t> message(16);
  if (auto got = read_exact(fd_.get(), message.data(), 16); !got) return std::unexpected(got.error());
  if (message[0] != 'l' || message[3] != 1) {
    return std::unexpected(SocketError{"D-Bus message of an unsupported byte order or version", EPROTO});
  }
  const std::size_t body_size = read_u32(message.data() + 4);
  const std::size_t fields_size = read_u32(message.data() + 12);
  if (fields_size > kMaxMessage || body_size > kMaxMessage) {
    return std::unexpected(SocketError{"D-Bus message too large", EMSGSIZE});
  }
  const std::size_t total = padded(16 + fields_size, 8) + body_size;
  message.resize(total);
  if (auto got = read_exact(fd_.get(), message.data() + 16, total - 16); !got) return std::unexpected(got.error());
  return message;
}

std::expected<Reply, CallError> Connection::call(std::string_view destination, std::string_view path,
                                                 std::string_view interface, std::string_view member,
                                                 std::string_view signature, const Body& body) {
  const std::uint32_t serial = ++serial_;
  // The header fields: an array of (code, variant) structs.
  // They sit at offset 12 of the message, which their alignment counts from.
  Body fields(12);
  fields.open_array(8);
  auto field = [&](std::uint8_t code, char type, std::string_view value) {
    fields.open_struct();
    // The code, then a variant: its one-letter signature, then the value.
    const std::uint8_t head[4] = {code, 1, static_cast<std::uint8_t>(type), 0};
    fields.raw(head);
    if (type == 'g') {
      const std::uint8_t size = static_cast<std::uint8_t>(value.size());
      fields.raw(std::span(&size, 1));
      fields.raw(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
      const std::uint8_t nul = 0;
      fields.raw(std::span(&nul, 1));
    } else {
      fields.string(value);
    }
  };
  field(kFieldPath, 'o', path);
  field(kFieldDestination, 's', destination);
  field(kFieldInterface, 's', interface);
  field(kFieldMember, 's', member);
  if (!signature.empty()) field(kFieldSignature, 'g', signature);
  fields.close_array();

  std::vector<std::uint8_t> message{'l', kMethodCall, 0, 1};
  auto put = [&](std::uint32_t value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    message.insert(message.end(), p, p + 4);
  };
  put(static_cast<std::uint32_t>(body.data().size()));
  put(serial);
  // `fields` starts with the array's length, at offset 12 as the header wants.
  message.insert(message.end(), fields.data().begin(), fields.data().end());
  message.resize(padded(message.size(), 8), 0);
  message.insert(message.end(), body.data().begin(), body.data().end());

  if (auto sent = send(message); !sent) return std::unexpected(CallError{"", sent.error().text});
  for (;;) {
    auto received = receive();
    if (!received) return std::unexpected(CallError{"", received.error().text});
    auto header = parse(*received);
    if (!header) return std::unexpected(CallError{"", header.error().text});
    // Signals (NameAcquired after Hello) and other traffic are not ours.
    if ((header->type != kMethodReturn && header->type != kError) || header->reply_serial != serial) continue;
    if (header->type == kError) {
      std::string text;
      if (header->signature.starts_with("s")) {
        Reader reader(header->body, 0, header->body.size());
        text = reader.string().value_or("");
      }
      return std::unexpected(CallError{header->error_name, text});
    }
    return Reply{std::move(header->signature), std::move(header->body)};
  }
}

}  // namespace vexo::platform::dbus
