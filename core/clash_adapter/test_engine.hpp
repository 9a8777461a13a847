#pragma once
// For the adapter's tests: a real engine with its control API on a local
// pipe, loopback only, every connection sent DIRECT through the select
// group "PROXY". One engine per test binary, started at first use.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/lib/engine.hpp"
#include "engine/lib/load.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::core::clash_adapter::test {

struct TestEngine {
  std::string pipe;
  std::string secret = "adapter-Secret-7";
  std::uint16_t mixed_port = 0;
  std::filesystem::path socket;
  std::unique_ptr<engine::test_support::ScratchDir> dir;
  std::unique_ptr<engine::lib::EngineRuntime> runtime;
  std::string error;  // why it did not start
};

// The binary's engine; a test that gets one with a non-empty `error` skips.
inline TestEngine& test_engine() {
  static TestEngine* engine = [] {
    auto* e = new TestEngine;
    e->dir = std::make_unique<engine::test_support::ScratchDir>("clash_adapter");
    e->pipe = fmt::format("\\\\.\\pipe\\vexo-adapter-test-{}", ::getpid());
    auto endpoint = platform::local_pipes()->endpoint_of(e->pipe);
    if (!endpoint) {
      e->error = endpoint.error().message();
      return e;
    }
    e->socket = *endpoint;
    e->mixed_port = engine::test_support::free_loopback_port();
    const std::string text = fmt::format(
        "mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nsecret: {}\n"
        "external-controller-ipc: '{}'\n"
        "proxy-groups:\n  - {{name: PROXY, type: select, proxies: [DIRECT]}}\nrules:\n  - MATCH,PROXY\n",
        e->mixed_port, e->secret, e->pipe);
    auto loaded = engine::lib::load_config(engine::config::ConfigText{text});
    if (!loaded) {
      e->error = loaded.error().display();
      return e;
    }
    auto started = engine::lib::EngineRuntime::start(std::move(*loaded), e->dir->path());
    if (!started) {
      e->error = started.error().display();
      return e;
    }
    e->runtime = std::move(*started);
    // Down before the process's statics go (the log's among them).
    std::atexit([] {
      if (engine && engine->runtime) engine->runtime->shutdown();
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(e->socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(e->socket)) e->error = "the control API did not open its pipe";
    return e;
  }();
  return *engine;
}

}  // namespace vexo::core::clash_adapter::test

#define VEXO_NEED_TEST_ENGINE(engine)                              \
  auto& engine = ::vexo::core::clash_adapter::test::test_engine(); \
  if (!engine.error.empty()) GTEST_SKIP() << engine.error
