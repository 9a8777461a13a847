/*
 * Plays the filter engine with one owner and the backends and sweep sessions it makes. A backend
 * guards its open flag and its filter record with its own mutex; journal, failures, ids and
 * leftovers belong to the owner and its mutex. Backend operations note themselves in the journal
 * before they look for a set failure, so failed attempts show there too. Sweep sessions forward to
 * the owner and work on the leftovers, which are apart from the backends' records.
 */
#include "platform/fake/fake_packet_filter.hpp"

#include <algorithm>
#include <utility>

namespace vexo::platform {

class FakePacketFilterBackend final : public PacketFilterBackend {
 public:
  explicit FakePacketFilterBackend(std::shared_ptr<FakePacketFilters> owner) : owner_(std::move(owner)) {}

  std::expected<void, std::string> open_engine() override {
    owner_->note("open");
    // A failed open leaves the engine closed, so the adds and deletes that follow are refused.
    if (auto f = owner_->failures().open) return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    open_ = true;
    return {};
  }
  std::expected<void, std::string> add_provider() override { return add_container("provider", &Failures::provider); }
  std::expected<void, std::string> add_sublayer() override { return add_container("sublayer", &Failures::sublayer); }

  std::expected<std::uint64_t, std::string> add_filter(const PacketFilterSpec& spec) override {
    // Checked before the note: a call on a closed engine leaves nothing in the journal.
    if (!is_open()) return std::unexpected(std::string("engine not open"));
    owner_->note("add " + spec.name);
    // Kept in a named copy because the iterator below points into its map and is compared with
    // that same map's end.
    const auto failures = owner_->failures();
    if (auto f = failures.add_by_name.find(spec.name); f != failures.add_by_name.end()) {
      return std::unexpected(f->second);
    }
    std::uint64_t id = 0;
    {
      // Ids come from the owner, so they are unique across its backends: if two backends add in
      // turn, the first gets 1 and the second 2. An add that failed above uses up no id. The scope
      // lets go of the owner's mutex before the backend's own is taken.
      std::lock_guard lock(owner_->mutex_);
      id = owner_->next_id_++;
    }
    std::lock_guard lock(mutex_);
    record_.push_back(InstalledPacketFilter{id, spec});
    return id;
  }

  std::expected<void, std::string> delete_filter(std::uint64_t id) override {
    if (!is_open()) return std::unexpected(std::string("engine not open"));
    owner_->note("delete " + std::to_string(id));
    const auto failures = owner_->failures();
    // On a set failure the filter stays in the record, as if the engine had kept it.
    if (auto f = failures.delete_by_id.find(id); f != failures.delete_by_id.end()) return std::unexpected(f->second);
    std::lock_guard lock(mutex_);
    // An id that is not in the record removes nothing and still counts as success.
    std::erase_if(record_, [&](const InstalledPacketFilter& r) { return r.id == id; });
    return {};
  }

  void close_engine() override {
    std::lock_guard lock(mutex_);
    // Closing twice, or without an open, does nothing and adds no journal entry.
    if (!open_) return;
    // Takes the owner's mutex while this backend's is held. The order is backend first, owner
    // second, so owner code must not call into a backend while it holds its own mutex.
    owner_->note("close");
    open_ = false;
    // The filters live only as long as the engine is open; after a reopen the record starts empty.
    record_.clear();
  }

  std::vector<InstalledPacketFilter> list_installed_filters() override {
    std::lock_guard lock(mutex_);
    return record_;
  }

 private:
  using Failures = FakePacketFilters::Failures;

  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Shared by provider and sublayer: the member pointer picks which optional of Failures applies
  // to this call.
  std::expected<void, std::string> add_container(const std::string& what,
                                                 std::optional<std::string> Failures::*failure) {
    if (!is_open()) return std::unexpected(std::string("engine not open"));
    // An existing container changes only the journal text, "provider exists" instead of
    // "provider"; the result still depends on the set failure alone.
    owner_->note(owner_->containers_exist() ? what + " exists" : what);
    if (auto f = owner_->failures().*failure) return std::unexpected(*f);
    return {};
  }

  std::shared_ptr<FakePacketFilters> owner_;
  std::mutex mutex_;
  bool open_ = false;
  std::vector<InstalledPacketFilter> record_;
};

namespace {

class FakeSweepSession final : public PacketFilterSweepSession {
 public:
  explicit FakeSweepSession(std::shared_ptr<FakePacketFilters> owner) : owner_(std::move(owner)) {}
  std::expected<std::vector<LeftoverPacketFilter>, std::string> list_filters(PacketFilterLayer layer) override {
    return owner_->sweep_list(layer);
  }
  std::expected<void, std::string> delete_filter(const LeftoverPacketFilter& filter) override {
    return owner_->sweep_delete(filter.id);
  }
  void remove_persistent_containers() override { owner_->sweep_remove_containers(); }

 private:
  std::shared_ptr<FakePacketFilters> owner_;
};

}  // namespace

std::shared_ptr<PacketFilterBackend> FakePacketFilters::make_backend() {
  // shared_from_this needs the owner to be held by a shared_ptr already; on a plain object it
  // throws std::bad_weak_ptr.
  auto backend = std::make_shared<FakePacketFilterBackend>(shared_from_this());
  std::lock_guard lock(mutex_);
  backends_.push_back(backend);
  return backend;
}

std::expected<std::unique_ptr<PacketFilterSweepSession>, std::string> FakePacketFilters::open_sweep_session() {
  // note and failures each lock the mutex, which is not recursive, so this method must not hold it
  // around them.
  note("sweep open");
  if (auto f = failures().sweep_open) return std::unexpected(*f);
  return std::make_unique<FakeSweepSession>(shared_from_this());
}

void FakePacketFilters::set_failures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

void FakePacketFilters::set_containers_exist(bool exist) {
  std::lock_guard lock(mutex_);
  containers_exist_ = exist;
}

void FakePacketFilters::set_leftovers(std::vector<LeftoverPacketFilter> leftovers) {
  std::lock_guard lock(mutex_);
  leftovers_ = std::move(leftovers);
}

std::vector<std::string> FakePacketFilters::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void FakePacketFilters::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

std::vector<std::shared_ptr<PacketFilterBackend>> FakePacketFilters::backends() const {
  std::lock_guard lock(mutex_);
  return backends_;
}

std::vector<LeftoverPacketFilter> FakePacketFilters::leftovers() const {
  std::lock_guard lock(mutex_);
  return leftovers_;
}

bool FakePacketFilters::containers_removed() const {
  std::lock_guard lock(mutex_);
  return containers_removed_;
}

void FakePacketFilters::note(std::string entry) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(entry));
}

FakePacketFilters::Failures FakePacketFilters::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

bool FakePacketFilters::containers_exist() const {
  std::lock_guard lock(mutex_);
  return containers_exist_;
}

std::expected<std::vector<LeftoverPacketFilter>, std::string> FakePacketFilters::sweep_list(PacketFilterLayer layer) {
  std::lock_guard lock(mutex_);
  // The failure is per layer, so one layer can fail while the others still list. Listings are not
  // journalled.
  if (auto f = failures_.sweep_list.find(layer); f != failures_.sweep_list.end()) return std::unexpected(f->second);
  std::vector<LeftoverPacketFilter> out;
  std::copy_if(leftovers_.begin(), leftovers_.end(), std::back_inserter(out),
               [&](const LeftoverPacketFilter& f) { return f.layer == layer; });
  return out;
}

std::expected<void, std::string> FakePacketFilters::sweep_delete(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Written directly, since note would lock the mutex this method already holds.
  journal_.push_back("sweep delete " + std::to_string(id));
  // Returns before the erase, so a filter whose delete failed still shows in leftovers().
  if (auto f = failures_.sweep_delete.find(id); f != failures_.sweep_delete.end()) return std::unexpected(f->second);
  std::erase_if(leftovers_, [&](const LeftoverPacketFilter& f) { return f.id == id; });
  return {};
}

void FakePacketFilters::sweep_remove_containers() {
  std::lock_guard lock(mutex_);
  journal_.push_back("sweep remove containers");
  containers_removed_ = true;
}

}  // namespace vexo::platform
