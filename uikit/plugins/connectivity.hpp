#pragma once
// Whether the network is reachable, and notice of changes.

#include <functional>
#include <memory>
#include <string_view>

namespace vexo::uikit {

enum class Reachability { unknown, disconnected, local, site, online };

// "unknown", "disconnected", "local", "site", "online".
std::string_view reachability_name(Reachability r);

class Connectivity {
 public:
  virtual ~Connectivity() = default;
  virtual Reachability reachability() const = 0;
  // Called on the UI thread with each new value; an empty listener removes it.
  virtual void set_listener(std::function<void(Reachability)> listener) = 0;
};

// QNetworkInformation's reachability; needs a QCoreApplication. Without a
// backend that reports reachability the value stays unknown.
class LinuxConnectivity final : public Connectivity {
 public:
  LinuxConnectivity();
  ~LinuxConnectivity() override;
  Reachability reachability() const override;
  void set_listener(std::function<void(Reachability)> listener) override;
  bool has_backend() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FakeConnectivity final : public Connectivity {
 public:
  Reachability reachability() const override { return value_; }
  void set_listener(std::function<void(Reachability)> listener) override { listener_ = std::move(listener); }
  // Changes the value and tells the listener when it differs.
  void set(Reachability r);

 private:
  Reachability value_ = Reachability::unknown;
  std::function<void(Reachability)> listener_;
};

}  // namespace vexo::uikit
