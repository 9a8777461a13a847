#pragma once
// A user name with its password: a configured inbound user.

#include <string>

namespace vexo::engine::session {

struct Credential {
  std::string name;
  std::string password;
  bool operator==(const Credential&) const = default;
};

}  // namespace vexo::engine::session
