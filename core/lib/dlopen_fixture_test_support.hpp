#pragma once
// The built libvexo_wg_core.so loaded by file, as the UI module loads it, and
// the few helpers the tests use to talk to it through its exports only.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge/exports.hpp"

namespace vexo::test_support {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Library {
  void* handle = nullptr;
  decltype(&dispatcher_primary) primary = nullptr;
  decltype(&dispatcher_sync) sync = nullptr;
  decltype(&get_content_hash) content_hash = nullptr;
  decltype(&deliver_output) deliver = nullptr;
  decltype(&increment_strong_count_ZaviraHandle) increment = nullptr;
  decltype(&decrement_strong_count_ZaviraHandle) decrement = nullptr;
  decltype(&vexo_bridge_alloc) alloc = nullptr;
  decltype(&vexo_bridge_free) free = nullptr;
  decltype(&vexo_bridge_register_post) register_post = nullptr;
  decltype(&vexo_bridge_free_result) free_result = nullptr;
};

template <class F>
inline void find(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  ASSERT_NE(out, nullptr) << name << ": " << dlerror();
}

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::int64_t, std::vector<Bytes>> by_port;
  Library* lib = nullptr;

  static bool post(void* ctx, std::int64_t port, std::uint8_t* ptr, std::int32_t len) {
    auto* self = static_cast<Inbox*>(ctx);
    {
      std::lock_guard lock(self->mutex);
      self->by_port[port].emplace_back(ptr, ptr + len);
    }
    self->lib->free(ptr, len);
    self->changed.notify_all();
    return true;
  }
  std::vector<Bytes> wait(std::int64_t port, std::size_t count = 1,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return by_port[port].size() >= count; });
    return by_port[port];
  }
};

// Sized once and written in place: byte-wise push_back followed by insert
// makes GCC 12 at -O3 report a write past a zero-sized block.
inline Bytes text_arg(std::string_view s) {
  Bytes out(4 + s.size());
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(s.begin(), s.end(), out.begin() + 4);
  return out;
}

inline std::string text_at(const Bytes& b, std::size_t pos) {
  if (b.size() < pos + 4) return "<short>";
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{b[pos + i]} << (8 * i);
  if (b.size() != pos + 4 + n) return "<bad length>";
  return std::string(b.begin() + static_cast<long>(pos) + 4, b.end());
}

class CoreLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The core keeps its state and settings under the XDG folders; a folder
    // of the test's own keeps the user's untouched.
    const char* base = std::getenv("VEXO_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string pattern = (root / "wg_core_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "config");
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);

    lib_.handle = dlopen(VEXO_WG_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
    find(lib_.handle, "dispatcher_primary", lib_.primary);
    find(lib_.handle, "dispatcher_sync", lib_.sync);
    find(lib_.handle, "get_content_hash", lib_.content_hash);
    find(lib_.handle, "deliver_output", lib_.deliver);
    find(lib_.handle, "increment_strong_count_ZaviraHandle", lib_.increment);
    find(lib_.handle, "decrement_strong_count_ZaviraHandle", lib_.decrement);
    find(lib_.handle, "vexo_bridge_alloc", lib_.alloc);
    find(lib_.handle, "vexo_bridge_free", lib_.free);
    find(lib_.handle, "vexo_bridge_register_post", lib_.register_post);
    find(lib_.handle, "vexo_bridge_free_result", lib_.free_result);
    inbox_.lib = &lib_;
    lib_.register_post(&Inbox::post, &inbox_);
  }
  static void TearDownTestSuite() {
    // The library's threads live until the process ends, so it stays loaded.
    if (lib_.register_post) lib_.register_post(nullptr, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (lib_.register_post == nullptr) GTEST_SKIP() << "the library did not load";
  }

  // An argument buffer from the library's allocator, as the UI builds it.
  static std::uint8_t* args(const Bytes& b, std::int32_t& cap) {
    cap = static_cast<std::int32_t>(b.size() + 8);
    std::uint8_t* p = lib_.alloc(cap);
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return p;
  }
  static Bytes call_sync(std::int32_t id, const Bytes& b) {
    std::int32_t cap = 0;
    std::uint8_t* p = args(b, cap);
    VexoSyncReply reply = lib_.sync(id, p, cap, static_cast<std::int32_t>(b.size()));
    Bytes out;
    if (reply.ptr != nullptr) out.assign(reply.ptr, reply.ptr + reply.len);
    lib_.free_result(reply.ptr, reply.len);
    return out;
  }
  static void call_primary(std::int32_t id, std::int64_t port, const Bytes& b) {
    std::int32_t cap = 0;
    std::uint8_t* p = args(b, cap);
    lib_.primary(id, port, p, cap, static_cast<std::int32_t>(b.size()));
  }

  static inline Library lib_;
  static inline Inbox inbox_;
  static inline std::filesystem::path dir_;
};

}  // namespace vexo::test_support
