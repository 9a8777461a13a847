#pragma once
// Test double: fails the next creations with a given error, then makes real
// endpoints through the platform's own service (so clients can connect);
// the peer check may be forced. Every pipe path asked for is recorded.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_pipe.hpp"

namespace vexo::platform {

class FakeLocalPipes final : public LocalPipes {
 public:
  FakeLocalPipes();
  std::expected<std::unique_ptr<PipeListener>, OsError> create(std::string_view pipe_path) override;
  bool peer_allowed(int connection) override;
  std::expected<std::filesystem::path, OsError> endpoint_of(std::string_view pipe_path) override;

  // The next `count` creations fail with `error`.
  void fail_next(int count, OsError error);
  // Every peer is allowed (true) or refused (false); nullopt: the real check.
  void force_peers(std::optional<bool> allowed);
  std::vector<std::string> created() const;

 private:
  std::shared_ptr<LocalPipes> real_;
  mutable std::mutex mutex_;
  int failures_left_ = 0;
  OsError failure_;
  std::optional<bool> peers_;
  std::vector<std::string> created_;
};

}  // namespace vexo::platform
