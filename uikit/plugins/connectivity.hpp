#pragma once
// Whether the network is reachable, which kinds of network the machine is
// on, and notice of changes of either.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::uikit {

enum class Reachability { unknown, disconnected, local, site, online };

// "unknown", "disconnected", "local", "site", "online".
std::string_view reachability_name(Reachability r);

enum class NetworkKind { none, wifi, ethernet, mobile, vpn, bluetooth, satellite, other };

// "none", "wifi", "ethernet", "mobile", "vpn", "bluetooth", "satellite", "other".
std::string_view network_kind_name(NetworkKind kind);
std::optional<NetworkKind> network_kind_by_name(std::string_view name);

// The kinds of the links that are up, each once in enum order; [none]
// without any. A failed reading is its text.
using NetworkKindsResult = std::expected<std::vector<NetworkKind>, std::string>;

class Connectivity {
 public:
  virtual ~Connectivity() = default;
  virtual Reachability reachability() const = 0;
  // Called on the UI thread with each new value; an empty listener removes it.
  virtual void set_listener(std::function<void(Reachability)> listener) = 0;
  virtual NetworkKindsResult network_kinds() const = 0;
  // Called on the UI thread with the kinds after each change of them; an
  // empty listener removes it.
  virtual void set_kinds_listener(std::function<void(std::vector<NetworkKind>)> listener) = 0;
};

// QNetworkInformation's reachability; needs a QCoreApplication. Without a
// backend that reports reachability the value stays unknown. The kinds come
// from the links over rtnetlink (platform/network_kinds), read again when
// the kernel announces a link or address change.
class LinuxConnectivity final : public Connectivity {
 public:
  LinuxConnectivity();
  ~LinuxConnectivity() override;
  Reachability reachability() const override;
  void set_listener(std::function<void(Reachability)> listener) override;
  NetworkKindsResult network_kinds() const override;
  void set_kinds_listener(std::function<void(std::vector<NetworkKind>)> listener) override;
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

  NetworkKindsResult network_kinds() const override { return kinds_; }
  void set_kinds_listener(std::function<void(std::vector<NetworkKind>)> listener) override {
    kinds_listener_ = std::move(listener);
  }
  // Changes the kinds and tells the listener when they differ; an error
  // makes the next queries fail.
  void set_kinds(NetworkKindsResult kinds);

 private:
  Reachability value_ = Reachability::unknown;
  std::function<void(Reachability)> listener_;
  NetworkKindsResult kinds_ = std::vector<NetworkKind>{NetworkKind::none};
  std::function<void(std::vector<NetworkKind>)> kinds_listener_;
};

// The kinds of the given links: the kinds of those that are up, each once,
// vpn included; [none] when no link is up.
std::vector<NetworkKind> network_kinds_of_links(const std::vector<std::pair<NetworkKind, bool>>& kind_and_up);

}  // namespace vexo::uikit
