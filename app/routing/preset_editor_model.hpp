#pragma once
// PresetEditorModel: the editable copy of one stored preset that every
// section of the preset page reads and changes, and its save.
//
// Rules and hosts are immutable lists: a change builds a new list, stores it
// and marks the model changed, so a section still holding the old list keeps
// a consistent copy. A preset carrying a catalogue id (starter pack) or a
// subscription origin is read-only: every change is refused silently; only
// its AI-services option is stored at once through the core.
//
// A save remembers the change counter: an edit made while the core works
// keeps the model dirty and holds back the "saved" mark. After `dispose()`
// nothing notifies.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_presets.hpp"
#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/routing/rule_input.hpp"

namespace vexo::app::routing {

// "block", "direct", "proxy" (indexes 0, 1, 2): the names stored in a preset.
using RuleAction = common::RuleActionUi;
// "direct", "proxy": where traffic goes that no rule matches.
using DefaultAction = common::PresetDefaultUi;

// The stored names; none for a text that is none of them.
std::optional<RuleAction> ruleActionNamed(std::string_view name);
std::optional<DefaultAction> defaultActionNamed(std::string_view name);
std::string actionName(RuleAction action);
std::string actionName(DefaultAction action);

// One rule: its local id is unique within one model and never reused; a
// change of text or action makes a copy with the same id.
struct RuleItem {
  int localId = 0;
  std::string text;  // trimmed, not empty
  RuleAction action = RuleAction::proxy;
  bool operator==(const RuleItem&) const = default;
};

// A fixed DNS answer: a host name and its address.
struct HostEntry {
  std::string host;
  std::string address;
  bool operator==(const HostEntry&) const = default;
};

class PresetEditorModel : public QObject {
  Q_OBJECT

 public:
  // How long "saved" stays up after a save.
  static constexpr std::chrono::milliseconds kJustSavedFor{3000};

  // The store of the page's save: `PresetsListModel::storeEdited` with the
  // model's preset and stored name.
  using StoreStep = std::function<bridge::Future<void>(const PresetEditorModel&)>;
  // The AI-services option of a stored read-only preset: the preset's name
  // and the new value (`PresetsListModel::storeAiViaComss`).
  using AiStoreStep = std::function<bridge::Future<void>(const std::string& name, bool enabled)>;
  // Called once per rule that `addRules` added, in input order.
  using OnAdded = std::function<void(const std::string& text, RuleInputKind kind)>;

  enum class DnsList { remote, direct };

  // A new model for `preset`, or why it cannot be edited: a default action
  // or a rule action outside the known names is refused (the page shows its
  // load error) rather than guessed, so a save never rewrites it. The
  // reason names the field, never the preset's own texts.
  static std::expected<std::unique_ptr<PresetEditorModel>, std::string> fromPreset(
      const bridge::Preset& preset, std::shared_ptr<common::Clock> clock = common::systemClock(),
      QObject* parent = nullptr);
  ~PresetEditorModel() override;

  // The value to store through `save_preset`.
  bridge::Preset toPreset() const;

  // ---- Fields ----
  const std::string& name() const { return name_; }
  // The name it was loaded with or last stored under.
  const std::string& storedName() const { return storedName_; }
  const std::string& description() const { return base_.description; }
  const std::optional<std::string>& sourceUrl() const { return base_.source_url; }
  const std::optional<std::uint64_t>& lastUpdated() const { return base_.last_updated; }
  const std::optional<std::string>& catalogId() const { return base_.catalog_id; }
  const std::optional<std::uint32_t>& catalogVersion() const { return base_.catalog_version; }
  const std::optional<std::string>& subscriptionOrigin() const { return base_.subscription_id; }
  DefaultAction defaultAction() const { return defaultAction_; }
  const std::string& geoipUrl() const { return base_.geoip_url; }
  const std::string& geositeUrl() const { return base_.geosite_url; }
  const std::optional<std::string>& geoipDatUrl() const { return base_.geoip_dat_url; }
  bool resolveUnmatched() const { return base_.resolve_unmatched; }
  // Copies of the current lists.
  std::vector<RuleItem> rules() const { return rules_; }
  std::vector<HostEntry> hosts() const { return hosts_; }
  std::vector<std::string> remoteDns() const { return base_.dns_remote; }
  std::vector<std::string> directDns() const { return base_.dns_direct; }
  std::size_t ruleCount() const { return rules_.size(); }
  bool preferConnectionDns() const { return base_.prefer_connection_dns; }
  bool aiViaComss() const { return base_.ai_via_comss; }

  bool readOnly() const { return base_.catalog_id.has_value() || base_.subscription_id.has_value(); }
  int nextRuleId() const { return nextRuleId_; }
  std::uint64_t changeCount() const { return changeCount_; }
  bool dirty() const { return dirty_; }
  bool saving() const { return saving_; }
  bool justSaved() const { return justSaved_; }
  const std::exception_ptr& lastSaveError() const { return lastSaveError_; }
  // True while the AI-services option of a read-only preset is being stored.
  bool aiViaComssBusy() const { return aiViaComssBusy_; }
  bool disposed() const { return disposed_; }

  // The number of rules `parseRuleInput` refuses; counted on first use after
  // a change of the rules.
  int invalidRuleCount() const;

  // ---- Changes (each silent when refused) ----
  void markChanged();
  bool hasRuleIndex(int index) const;
  int indexOfRule(int localId) const;
  // Puts the rule at the top; not validated here.
  void addRule(const std::string& text, RuleAction action);
  // The valid lines, in input order, before the existing rules; answers the
  // refused lines (trimmed) in input order.
  std::vector<std::string> addRules(const std::vector<std::string>& lines, RuleAction action,
                                    const OnAdded& onAdded = {});
  void setRuleAction(int index, RuleAction action);
  void setRuleText(int index, const std::string& text);
  void removeRuleAt(int index);
  // `to` is the rule's final index.
  void moveRule(int from, int to);
  void rename(const std::string& newName);
  void setDescription(const std::string& text);
  void setGeoipUrl(const std::string& text);
  void setGeositeUrl(const std::string& text);
  void setDefaultAction(DefaultAction action);
  // Appended at the end; both trimmed and not empty.
  void addHost(const std::string& host, const std::string& address);
  // Both trimmed; empty texts are stored as they are.
  void replaceHost(int index, const std::string& host, const std::string& address);
  void removeHost(int index);
  void addDnsServer(DnsList list, const std::string& text);
  // The trimmed text is stored even when empty.
  void replaceDnsServer(DnsList list, int index, const std::string& text);
  void removeDnsServer(DnsList list, int index);
  void setPreferConnectionDns(bool on);
  // The editable preset's option, stored with the page's save.
  void setAiViaComss(bool on);

  // False at once while read-only or a save runs; else stores through
  // `step` and answers whether it worked (the error stays in
  // lastSaveError).
  bridge::Future<bool> save(StoreStep step);
  // A read-only preset's AI-services option, stored at once; nothing while
  // editable, busy or unchanged. A failure reaches the caller after the busy
  // flag dropped; the option keeps its old value.
  bridge::Future<void> storeAiViaComss(bool enabled, AiStoreStep step);

  // The page is gone: timers stop, nothing notifies any more.
  void dispose();

 signals:
  void changed();

 private:
  PresetEditorModel(std::shared_ptr<common::Clock> clock, QObject* parent);
  void notify();
  void rulesChanged(std::vector<RuleItem> rules);
  std::vector<std::string>& dnsList(DnsList list);
  void startJustSavedTimer();
  void cancelJustSavedTimer();

  std::shared_ptr<common::Clock> clock_;
  // The preset's fields other than name, default action, rules and hosts.
  bridge::Preset base_;
  std::string name_;
  std::string storedName_;
  DefaultAction defaultAction_ = DefaultAction::proxy;
  std::vector<RuleItem> rules_;
  std::vector<HostEntry> hosts_;
  int nextRuleId_ = 0;
  std::uint64_t changeCount_ = 0;
  bool dirty_ = false;
  bool saving_ = false;
  bool justSaved_ = false;
  std::exception_ptr lastSaveError_;
  std::optional<common::Clock::TimerId> justSavedTimer_;
  bool aiViaComssBusy_ = false;
  bool disposed_ = false;
  mutable std::optional<int> invalidRuleCount_;
};

}  // namespace vexo::app::routing
