/*
 * Puts a log, a countdown of failures and an optional forced peer answer in front of the
 * platform's own pipe service. The mutex covers only the fake's state and is released before the
 * real service is called.
 */
#include "platform/fake/fake_local_pipes.hpp"

namespace vexo::platform {

FakeLocalPipes::FakeLocalPipes() : real_(make_platform_local_pipes()) {}

std::expected<std::unique_ptr<PipeListener>, OsError> FakeLocalPipes::create(std::string_view pipe_path) {
  {
    std::lock_guard lock(mutex_);
    // Logged before the failure check, so failed creations are listed too.
    created_.emplace_back(pipe_path);
    // After fail_next(2, error), two calls return the error and the third makes a real endpoint.
    if (failures_left_ > 0) {
      --failures_left_;
      return std::unexpected(failure_);
    }
  }
  return real_->create(pipe_path);
}

bool FakeLocalPipes::peer_allowed(int connection) {
  {
    std::lock_guard lock(mutex_);
    if (peers_) return *peers_;
  }
  return real_->peer_allowed(connection);
}

std::expected<std::filesystem::path, OsError> FakeLocalPipes::endpoint_of(std::string_view pipe_path) {
  return real_->endpoint_of(pipe_path);
}

void FakeLocalPipes::fail_next(int count, OsError error) {
  std::lock_guard lock(mutex_);
  // Replaces what was left of an earlier count; the two do not add up.
  failures_left_ = count;
  failure_ = std::move(error);
}

void FakeLocalPipes::force_peers(std::optional<bool> allowed) {
  std::lock_guard lock(mutex_);
  peers_ = allowed;
}

std::vector<std::string> FakeLocalPipes::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

}  // namespace vexo::platform
