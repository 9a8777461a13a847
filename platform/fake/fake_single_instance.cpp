/*
 * Plays lock files and endpoints with sets and maps in one shared owner. An InstanceLock is a
 * handle that asks the owner to take its path and gives it back on destruction. The owner answers
 * Busy while the played other instance has attempts left, or while another handle holds the path.
 */
#include "platform/fake/fake_single_instance.hpp"


namespace vexo::platform {

class FakeInstanceLock final : public InstanceLock {
 public:
  FakeInstanceLock(std::shared_ptr<FakeSingleInstance> owner, std::filesystem::path path)
      : owner_(std::move(owner)), path_(std::move(path)) {}
  ~FakeInstanceLock() override {
    // Only the handle that took the lock gives it back; otherwise destroying one that got Busy
    // would free the lock of its real holder.
    if (taken_) owner_->release(path_);
  }
  LockAttempt try_take() override {
    // Asking again is answered here, because the owner would find the path in held_ and say Busy.
    // Such a repeat is not counted as an attempt.
    if (taken_) return LockAttempt::Taken;
    auto attempt = owner_->try_take(path_);
    taken_ = attempt == LockAttempt::Taken;
    return attempt;
  }

 private:
  std::shared_ptr<FakeSingleInstance> owner_;
  std::filesystem::path path_;
  bool taken_ = false;
};

bool FakeSingleInstance::prepare_folder(const std::filesystem::path& folder, bool create) {
  std::lock_guard lock(mutex_);
  prepared_.emplace_back(folder, create);
  return folders_usable_;
}

std::expected<std::unique_ptr<InstanceLock>, OsError> FakeSingleInstance::open_lock(
    const std::filesystem::path& lock_file) {
  {
    std::lock_guard lock(mutex_);
    if (open_failure_) return std::unexpected(*open_failure_);
  }
  // Opening takes nothing, so several handles for one file can exist and compete in try_take.
  return std::make_unique<FakeInstanceLock>(shared_from_this(), lock_file);
}

HandOverResult FakeSingleInstance::hand_over(const std::filesystem::path& endpoint,
                                             std::span<const std::uint8_t> message,
                                             std::chrono::milliseconds send_timeout) {
  std::lock_guard lock(mutex_);
  // Without a listener the message leaves no record; hand_overs() shows delivered ones only.
  if (!listening_.contains(endpoint)) return HandOverResult::NoListener;
  // The bytes are copied, since the span does not own them and may not outlive the call.
  hand_overs_.push_back(HandOver{endpoint, std::vector<std::uint8_t>(message.begin(), message.end()), send_timeout});
  return HandOverResult::Delivered;
}

void FakeSingleInstance::answer_folders(bool usable) {
  std::lock_guard lock(mutex_);
  folders_usable_ = usable;
}

std::vector<std::pair<std::filesystem::path, bool>> FakeSingleInstance::prepared_folders() const {
  std::lock_guard lock(mutex_);
  return prepared_;
}

void FakeSingleInstance::fail_open(std::optional<OsError> error) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(error);
}

void FakeSingleInstance::hold(const std::filesystem::path& lock_file, std::optional<int> attempts) {
  std::lock_guard lock(mutex_);
  // Kept apart from held_, so held() does not report a lock that only the other instance has.
  others_left_[lock_file] = attempts ? *attempts : -1;
}

bool FakeSingleInstance::held(const std::filesystem::path& lock_file) const {
  std::lock_guard lock(mutex_);
  return held_.contains(lock_file);
}

int FakeSingleInstance::attempts(const std::filesystem::path& lock_file) const {
  std::lock_guard lock(mutex_);
  auto it = attempts_.find(lock_file);
  return it == attempts_.end() ? 0 : it->second;
}

void FakeSingleInstance::listen(const std::filesystem::path& endpoint) {
  std::lock_guard lock(mutex_);
  listening_.insert(endpoint);
}

std::vector<FakeSingleInstance::HandOver> FakeSingleInstance::hand_overs() const {
  std::lock_guard lock(mutex_);
  return hand_overs_;
}

LockAttempt FakeSingleInstance::try_take(const std::filesystem::path& lock_file) {
  std::lock_guard lock(mutex_);
  ++attempts_[lock_file];
  // After hold(file, 2) the first two attempts get Busy while the count goes 2, 1, 0; the third
  // drops the entry and can take the lock. A negative count is tested first and never decremented,
  // so it stays Busy.
  if (auto other = others_left_.find(lock_file); other != others_left_.end()) {
    if (other->second < 0) return LockAttempt::Busy;
    if (other->second > 0) {
      --other->second;
      return LockAttempt::Busy;
    }
    others_left_.erase(other);
  }
  if (held_.contains(lock_file)) return LockAttempt::Busy;
  held_.insert(lock_file);
  return LockAttempt::Taken;
}

void FakeSingleInstance::release(const std::filesystem::path& lock_file) {
  std::lock_guard lock(mutex_);
  held_.erase(lock_file);
}

}  // namespace vexo::platform
