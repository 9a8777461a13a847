#include "core/loopback_exempt/loopback_exempt.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/loopback_exempt/exempt_list.hpp"
#include "core/records/lan_firewall.hpp"
#include "core/records/state_files.hpp"
#include "core/records/windows_support.hpp"

namespace vexo::core::loopback_exempt {
namespace {

namespace fs = std::filesystem;

constexpr log::Logger kLog("vexo_wg_core::loopback_exempt");

std::mutex& sync_mutex() {
  static std::mutex instance;
  return instance;
}

void add_store_app_exemptions(const fs::path& ledger_path) {
  const auto wanted = store_app_loopback_sids();
  std::string failure;
  auto current = get_loopback_exempt_sids();
  if (!current) {
    failure = std::move(current.error());
  } else {
    auto [merged, added] = merge_missing_sids(*current, wanted);
    if (added.empty()) {
      kLog.debug("loopback exemption: Store apps already exempt");
      return;
    }
    const auto ledger = read_loopback_ledger(ledger_path);
    const auto recorded = merge_missing_sids(ledger, added).merged;
    // The record first: after a crash it may name SIDs that are not exempt,
    // never miss one that is.
    auto written = write_loopback_ledger(ledger_path, recorded);
    if (!written) {
      failure = std::move(written.error());
    } else {
      auto replaced = set_loopback_exempt_sids(merged);
      if (replaced) {
        kLog.info("loopback exemption: Store apps may reach the system proxy",
                  {{"added", static_cast<std::uint64_t>(added.size())}});
        return;
      }
      if (auto back = write_loopback_ledger(ledger_path, ledger); !back) {
        kLog.warn("loopback exemption: record not rolled back", {{"error", back.error()}});
      }
      failure = std::move(replaced.error());
    }
  }
  kLog.warn("loopback exemption not added; the Microsoft Store cannot connect while the system proxy is on",
            {{"error", failure}});
}

// The step that failed, or none.
std::optional<std::string> remove_our_exemptions(const fs::path& ledger_path, const std::vector<std::string>& ours,
                                                 std::size_t& removed) {
  auto current = get_loopback_exempt_sids();
  if (!current) return std::move(current.error());
  std::vector<std::string> remaining = *current;
  std::erase_if(remaining, [&](const std::string& sid) {
    return std::ranges::any_of(ours, [&](const std::string& mine) { return encoding::ascii_iequals(mine, sid); });
  });
  removed = current->size() - remaining.size();
  if (removed != 0) {
    if (auto replaced = set_loopback_exempt_sids(remaining); !replaced) return std::move(replaced.error());
  }
  if (auto cleared = write_loopback_ledger(ledger_path, {}); !cleared) return std::move(cleared.error());
  return std::nullopt;
}

void remove_store_app_exemptions(const fs::path& ledger_path) {
  const auto ours = read_loopback_ledger(ledger_path);
  if (ours.empty()) return;
  std::size_t removed = 0;
  if (auto failed = remove_our_exemptions(ledger_path, ours, removed)) {
    kLog.warn("loopback exemption not removed; will retry", {{"error", *failed}});
    return;
  }
  if (removed != 0) kLog.info("loopback exemption: removed ours", {{"removed", static_cast<std::uint64_t>(removed)}});
}

}  // namespace

std::vector<std::string> store_app_loopback_sids() {
  std::vector<std::string> out;
  for (auto name : kStoreAppFamilyNames) {
    if (auto sid = records::derive_app_container_sid(name)) out.push_back(*std::move(sid));
  }
  return out;
}

std::expected<fs::path, records::IoError> loopback_ledger_path() {
  auto dir = records::require_client_state_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kLedgerFile;
}

std::vector<std::string> read_loopback_ledger(const fs::path& path) {
  auto text = records::read_state_file(path);
  if (!text) {
    if (!text.error().is_not_found()) {
      kLog.warn("loopback exemption: record unreadable", {{"error", text.error().text}});
    }
    return {};
  }
  auto ledger = records::read_ledger_file(*text);
  if (!ledger) {
    kLog.warn("loopback exemption: record corrupt; ignoring it", {{"error", ledger.error()}});
    return {};
  }
  return std::move(ledger->added);
}

std::expected<void, std::string> write_loopback_ledger(const fs::path& path, std::span<const std::string> sids) {
  std::error_code ec;
  if (sids.empty()) {
    fs::remove(path, ec);
    if (ec) return std::unexpected(fmt::format("remove {}: {}", path.string(), ec.message()));
    return {};
  }
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  }
  auto text = records::write_ledger_file({std::vector<std::string>(sids.begin(), sids.end())});
  if (!text) return std::unexpected(fmt::format("encode {}: {}", path.string(), text.error()));
  fs::path temp = path;
  temp += ".tmp";
  auto written = records::write_file_atomically(path, *text, temp);
  if (!written) return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().system_text()));
  return {};
}

MergedSids merge_missing_sids(std::span<const std::string> list, std::span<const std::string> wanted) {
  MergedSids out;
  out.added = records::sids_not_yet_exempt(wanted, list);
  out.merged.assign(list.begin(), list.end());
  out.merged.insert(out.merged.end(), out.added.begin(), out.added.end());
  return out;
}

void sync_loopback_exemptions(bool add) {
  std::lock_guard lock(sync_mutex());
  auto path = loopback_ledger_path();
  if (!path) {
    kLog.warn("loopback exemption: no state dir", {{"error", path.error().text}});
    return;
  }
  if (add) {
    add_store_app_exemptions(*path);
  } else {
    remove_store_app_exemptions(*path);
  }
}

void remove_loopback_exemptions() { sync_loopback_exemptions(false); }

}  // namespace vexo::core::loopback_exempt
