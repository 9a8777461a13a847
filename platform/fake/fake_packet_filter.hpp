#pragma once
// Test double of the packet filters: every backend it makes records its
// calls in one shared journal ("open", "provider", "sublayer",
// "add <name>", "delete <id>", "close") and its filters in a record of its
// own; operations fail on demand. The sweep session serves a list of
// leftover filters and records what it deleted.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/packet_filter.hpp"

namespace vexo::platform {

class FakePacketFilters final : public PacketFilters, public std::enable_shared_from_this<FakePacketFilters> {
 public:
  // What fails, and with which text.
  struct Failures {
    std::optional<std::string> open = {};
    std::optional<std::string> provider = {};
    std::optional<std::string> sublayer = {};
    std::map<std::string, std::string, std::less<>> add_by_name = {};
    std::map<std::uint64_t, std::string> delete_by_id = {};
    // The sweep's.
    std::optional<std::string> sweep_open = {};
    std::map<PacketFilterLayer, std::string> sweep_list = {};
    std::map<std::uint64_t, std::string> sweep_delete = {};
  };

  std::shared_ptr<PacketFilterBackend> make_backend() override;
  std::expected<std::unique_ptr<PacketFilterSweepSession>, std::string> open_sweep_session() override;

  void set_failures(Failures failures);
  // Like a provider or sublayer left by another session: adding them
  // succeeds all the same (journal "provider exists", "sublayer exists").
  void set_containers_exist(bool exist);
  void set_leftovers(std::vector<LeftoverPacketFilter> leftovers);

  std::vector<std::string> journal() const;
  void clear_journal();
  // The backends made so far, in order.
  std::vector<std::shared_ptr<PacketFilterBackend>> backends() const;
  // The leftovers the sweep did not delete.
  std::vector<LeftoverPacketFilter> leftovers() const;
  bool containers_removed() const;

  // Used by the backends and sweep sessions.
  void note(std::string entry);
  Failures failures() const;
  bool containers_exist() const;
  std::expected<std::vector<LeftoverPacketFilter>, std::string> sweep_list(PacketFilterLayer layer);
  std::expected<void, std::string> sweep_delete(std::uint64_t id);
  void sweep_remove_containers();

 private:
  mutable std::mutex mutex_;
  Failures failures_;
  bool containers_exist_ = false;
  std::vector<std::string> journal_;
  std::vector<std::shared_ptr<PacketFilterBackend>> backends_;
  std::vector<LeftoverPacketFilter> leftovers_;
  bool containers_removed_ = false;
  std::uint64_t next_id_ = 1;
  friend class FakePacketFilterBackend;
};

}  // namespace vexo::platform
