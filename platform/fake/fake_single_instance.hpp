#pragma once
// Test double: locks and endpoints kept in memory. A lock taken through it
// is held until its InstanceLock is destroyed; "another instance" is
// played by hold(). Every hand-over is recorded. Made with
// std::make_shared: its locks keep it alive.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/single_instance.hpp"

namespace vexo::platform {

class FakeSingleInstance final : public SingleInstance, public std::enable_shared_from_this<FakeSingleInstance> {
 public:
  struct HandOver {
    std::filesystem::path endpoint;
    std::vector<std::uint8_t> message;
    std::chrono::milliseconds send_timeout{0};
  };

  bool prepare_folder(const std::filesystem::path& folder, bool create) override;
  std::expected<std::unique_ptr<InstanceLock>, OsError> open_lock(const std::filesystem::path& lock_file) override;
  HandOverResult hand_over(const std::filesystem::path& endpoint, std::span<const std::uint8_t> message,
                           std::chrono::milliseconds send_timeout) override;

  // The answer of prepare_folder (true by default); the folders asked about.
  void answer_folders(bool usable);
  std::vector<std::pair<std::filesystem::path, bool>> prepared_folders() const;
  // open_lock fails with this while it is set.
  void fail_open(std::optional<OsError> error);
  // Another instance holds `lock_file`; it lets go after `attempts` more
  // attempts to take it (never when nullopt).
  void hold(const std::filesystem::path& lock_file, std::optional<int> attempts = std::nullopt);
  bool held(const std::filesystem::path& lock_file) const;
  // Try attempts on the lock so far.
  int attempts(const std::filesystem::path& lock_file) const;
  // An instance listens on `endpoint`: hand-overs to it are delivered.
  void listen(const std::filesystem::path& endpoint);
  std::vector<HandOver> hand_overs() const;

 private:
  friend class FakeInstanceLock;
  LockAttempt try_take(const std::filesystem::path& lock_file);
  void release(const std::filesystem::path& lock_file);

  mutable std::mutex mutex_;
  bool folders_usable_ = true;
  std::vector<std::pair<std::filesystem::path, bool>> prepared_;
  std::optional<OsError> open_failure_;
  std::set<std::filesystem::path> held_;
  std::map<std::filesystem::path, int> others_left_;  // -1: held for good
  std::map<std::filesystem::path, int> attempts_;
  std::set<std::filesystem::path> listening_;
  std::vector<HandOver> hand_overs_;
};

}  // namespace vexo::platform
