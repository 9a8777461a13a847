#pragma once
// Peers of the provider tests: nginx serving a folder over HTTP and HTTPS
// (a test CA; the shared peer of engine/testing), a python3 source that
// accepts and then stalls, and helpers to run the fetcher's coroutines.

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::provider::test {

namespace fs = std::filesystem;

using test_support::Nginx;

// A source that takes the connection and then sends `prefix` (nothing by
// default) and never more.
class StallingSource {
 public:
  StallingSource(const fs::path& dir, std::string prefix) : process_("stall", dir) {
    port_ = test_support::free_loopback_port();
    const auto script = dir / "stall.py";
    test_support::write_text(
        script,
        "import socket, sys, time\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8)\n"
        "held = []\n"
        "while True:\n"
        "    c, _ = s.accept(); c.recv(65536); c.sendall(bytes.fromhex(sys.argv[2])); held.append(c)\n");
    std::string hex;
    for (unsigned char ch : prefix) hex += fmt::format("{:02x}", ch);
    started_ = process_.start_listening(
        {test_support::find_program("python3").value_or("python3"), script.string(), std::to_string(port_), hex},
        port_);
  }
  const std::expected<void, std::string>& started() const { return started_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/list"; }

 private:
  test_support::PeerProcess process_;
  std::uint16_t port_ = 0;
  std::expected<void, std::string> started_;
};

inline std::chrono::system_clock::time_point mtime(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Moves the file's times an hour back.
inline void age(const fs::path& path) {
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The entries of a folder other than `keep`.
inline std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace vexo::engine::provider::test
