#pragma once
// The process-wide instance of one platform service: made by the platform's
// own factory on first use, replaceable by tests.

#include <memory>
#include <mutex>

namespace vexo::platform {

template <class Service>
class ServiceSlot {
 public:
  using Factory = std::shared_ptr<Service> (*)();
  explicit ServiceSlot(Factory make) : make_(make) {}

  std::shared_ptr<Service> get() {
    std::lock_guard lock(mutex_);
    if (!service_) service_ = make_();
    return service_;
  }
  // nullptr: the platform's own again on next use.
  void set(std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
  }

 private:
  Factory make_;
  std::mutex mutex_;
  std::shared_ptr<Service> service_;
};

}  // namespace vexo::platform
