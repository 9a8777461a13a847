#pragma once
// The connected networks and the category of each (public, private,
// domain), as Windows' Network List Manager answers them over COM, which
// each asking thread opens for itself (CoInitializeEx in the multithreaded
// apartment). Linux has neither: its connected networks are the interfaces
// that are up, running and have an address (loopback left out), the
// interface index standing in for the LUID, and the category of each comes
// from a settings file of the user ("network_categories" in the program's
// XDG config folder, one "<interface name>=public|private|domain" line
// each); an interface it does not name is of unknown category. The session
// cannot fail there, but the interface lets a fake make it fail. Tests
// replace the service with FakeNetworkList.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::platform {

// The platform's category numbers; anything it cannot read is 3.
inline constexpr std::uint32_t kNetworkCategoryPublic = 0;
inline constexpr std::uint32_t kNetworkCategoryPrivate = 1;
inline constexpr std::uint32_t kNetworkCategoryDomain = 2;
inline constexpr std::uint32_t kNetworkCategoryUnknown = 3;

struct ConnectedNetwork {
  std::uint64_t interface_luid = 0;  // 0 when it cannot be told
  std::uint32_t category = kNetworkCategoryUnknown;
  bool operator==(const ConnectedNetwork&) const = default;
};

// A failed call of the network list: the platform's status code (an HRESULT
// on Windows, errno on Linux) and what was being done.
struct NetworkListError {
  std::uint32_t code = 0;
  std::string text;
  bool operator==(const NetworkListError&) const = default;
};

class NetworkList {
 public:
  virtual ~NetworkList() = default;
  // Opens the calling thread's session; each successful open is closed
  // once, on the same thread. Fails with the platform's status code.
  virtual std::expected<void, std::uint32_t> open_session() = 0;
  virtual void close_session() = 0;
  // The connected networks, in the platform's order; needs an open session
  // on the calling thread.
  virtual std::expected<std::vector<ConnectedNetwork>, NetworkListError> connected_networks() = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<NetworkList> network_list();
// Replaces the service (tests); nullptr restores the platform's own.
void set_network_list(std::shared_ptr<NetworkList> service);
std::shared_ptr<NetworkList> make_platform_network_list();

// The settings file's lines, by interface name: "<name>=public",
// "=private" or "=domain", blanks around either side ignored, category
// names in any ASCII case. Empty lines, "#" comment lines, lines without
// "=" or a name, and unknown categories are passed over; a later line for a name wins.
std::map<std::string, std::uint32_t, std::less<>> parse_network_categories(std::string_view text);

// Where the Linux settings file lives; none when the config folder cannot
// be told.
std::optional<std::filesystem::path> network_categories_file();

}  // namespace vexo::platform
