#pragma once
// What the tests that call API functions through the loaded library share:
// the function ids by name, the byte format's argument encodings and the
// fixture that makes one call in its mode. Each theme's calls are a test
// file of their own (api_calls_*_dlopen_test.cpp).

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/bridge_api_table.generated.hpp"
#include "core/lib/dlopen_fixture_test_support.hpp"

namespace vexo::test_support {

inline std::int32_t id_of(std::string_view name) {
  for (const auto& f : vexo::app::bridge::kApiFunctions)
    if (f.name == name) return f.id;
  ADD_FAILURE() << "no function " << name;
  return 0;
}
inline bool is_sync(std::string_view name) {
  for (const auto& f : vexo::app::bridge::kApiFunctions)
    if (f.name == name) return f.mode == "sync";
  return false;
}

// The byte format's argument encodings, as far as these calls need them.
struct Args {
  Bytes b;
  Args& u8(std::uint8_t v) { return b.push_back(v), *this; }
  Args& flag(bool v) { return u8(v ? 1 : 0); }
  // Grown by resize and written in place: byte-wise push_back followed by
  // insert makes GCC 12 at -O3 report a write past a zero-sized block.
  Args& le(std::uint64_t v, int n) {
    const std::size_t at = b.size();
    b.resize(at + static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  Args& u16(std::uint16_t v) { return le(v, 2); }
  Args& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v), 4); }
  Args& u64(std::uint64_t v) { return le(v, 8); }
  Args& text(std::string_view s) {
    i32(static_cast<std::int32_t>(s.size()));
    const std::size_t at = b.size();
    b.resize(at + s.size());
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
  Args& none() { return u8(0); }
  Args& some_text(std::string_view s) { return u8(1).text(s); }
  Args& texts(std::initializer_list<std::string_view> list) {
    i32(static_cast<std::int32_t>(list.size()));
    for (auto s : list) text(s);
    return *this;
  }
};

inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class ApiCallsTest : public CoreLibraryTest {
 protected:
  // One call in its mode; the reply message (tag first).
  Bytes call(std::string_view name, const Args& a = {}) {
    const std::int32_t id = id_of(name);
    if (is_sync(name)) return call_sync(id, a.b);
    const std::int64_t port = next_port_++;
    call_primary(id, port, a.b);
    auto got = inbox_.wait(port, 1, std::chrono::seconds(60));
    return got.empty() ? Bytes{} : got.front();
  }
  // Fails the test on a panic reply (a "not implemented" one included);
  // success and WgError replies both show the function exists.
  Bytes answered(std::string_view name, const Args& a = {}) {
    Bytes reply = call(name, a);
    EXPECT_FALSE(reply.empty()) << name << ": no reply";
    if (!reply.empty()) {
      EXPECT_NE(reply[0], 3) << name << " panicked: " << text_at(reply, 1);
    }
    return reply;
  }
  Args handle_arg(std::uint64_t id) {
    lib_.increment(static_cast<std::uintptr_t>(id));
    return Args{}.u64(id);
  }
  // A stream port no other call of the binary uses.
  static std::int64_t stream_port() { return next_port_++; }
  static inline std::atomic<std::int64_t> next_port_{1000};
};

inline std::uint64_t handle_of(const Bytes& reply) {
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= std::uint64_t{reply.at(1 + i)} << (8 * i);
  return id;
}

}  // namespace vexo::test_support
