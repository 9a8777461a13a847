#pragma once
// A TUN adapter that is its packet descriptor: the Linux adapter and the
// test double both are one.

#include <string>
#include <utility>

#include "platform/tun_device.hpp"

namespace vexo::platform {

class FdTunAdapter final : public TunAdapter {
 public:
  FdTunAdapter(std::string name, std::uint32_t index, UniqueFd fd)
      : name_(std::move(name)), index_(index), fd_(std::move(fd)) {}
  const std::string& name() const override { return name_; }
  std::uint32_t index() const override { return index_; }
  int packet_fd() const override { return fd_.get(); }

 private:
  std::string name_;
  std::uint32_t index_;
  UniqueFd fd_;
};

}  // namespace vexo::platform
