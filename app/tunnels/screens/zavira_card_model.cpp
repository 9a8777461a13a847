#include "app/tunnels/screens/zavira_card_model.hpp"

#include <algorithm>
#include <variant>

#include "app/corporate/corporate_controller.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::tunnels::screens {

namespace zavira_card_model_detail {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

bool liveConnected(const CardContext& context) {
  return context.isActive && std::holds_alternative<PhaseConnected>(context.phase);
}

}  // namespace zavira_card_model_detail

using zavira_card_model_detail::qtext;

QString autoServersLine(const texts::AppLocalizations& l, std::int64_t serverCount) {
  return texts::auto_(l) + QStringLiteral(" · ") + texts::serverCount(l, serverCount);
}

QString cardLineOf(const texts::AppLocalizations& l, const ZaviraEntry& entry, const std::optional<QString>& override,
                   std::int64_t serverCount) {
  if (isAutoEntry(entry)) return override ? *override : autoServersLine(l, serverCount);
  if (const auto* wg = std::get_if<WireGuardZaviraEntry>(&entry)) {
    if (wg->previewEndpoint) return qtext(*wg->previewEndpoint);
  }
  if (const auto& custom = entryCustomName(entry)) return qtext(*custom);
  return qtext(entryDisplayName(entry));
}

ZaviraCardModel buildZaviraCardModel(const texts::AppLocalizations& l, const CardContext& context,
                                     const std::optional<CurrentMember>& currentMember) {
  ZaviraCardModel model;
  model.entry = context.entry;
  model.isActive = context.isActive;
  model.phase = context.isActive ? context.phase : ZaviraPhase{PhaseIdle{}};
  model.subscriptionTrouble = context.subscriptionTrouble;
  std::optional<QString> override;
  const bool automatic = isAutoEntry(context.entry);
  if (automatic) {
    model.chipTexts.push_back(autoServersLine(l, context.serverCount));
    const bool connected = std::holds_alternative<PhaseConnected>(model.phase);
    if (!currentMember && !connected && context.hasAutoGroups) {
      std::vector<const AutoMemberRow*> candidates;
      for (const AutoMemberRow& row : context.memberRows) {
        if (row.extra) continue;
        if (context.marksFilter && std::find(context.marksFilter->begin(), context.marksFilter->end(), row.name) ==
                                       context.marksFilter->end()) {
          continue;
        }
        candidates.push_back(&row);
      }
      if (!candidates.empty()) {
        const AutoMemberRow* chosen = candidates.front();
        if (context.lastGood) {
          for (const AutoMemberRow* row : candidates) {
            if (row->name == *context.lastGood) chosen = row;
          }
        }
        model.preferredMemberName = qtext(chosen->title);
        override = texts::autoWillTryFirst(l, *model.preferredMemberName);
      }
      QStringList flags;
      for (const AutoMemberRow* row : candidates) {
        const std::optional<MemberDetails> details = context.detailsOf ? context.detailsOf(row->name) : std::nullopt;
        if (!details || !details->flag) continue;
        const QString flag = qtext(*details->flag);
        if (!flags.contains(flag)) flags.push_back(flag);
      }
      if (!flags.isEmpty()) model.locationText = flags.join(QStringLiteral(" "));
    }
    if (currentMember) {
      override = qtext(currentMember->title);
      const std::optional<MemberDetails> details = context.detailsOf ? context.detailsOf(currentMember->name)
                                                                     : std::nullopt;
      if (details) {
        if (details->endpointText && *details->endpointText != currentMember->title) {
          model.memberAddress = qtext(*details->endpointText);
        }
        if (details->protocolLabel) model.chipTexts.push_back(qtext(*details->protocolLabel));
        if (details->countryLabel) model.locationText = qtext(*details->countryLabel);
        model.mtu = details->mtu;
      }
      if (context.switchToCurrent && context.switchToCurrent->to == currentMember->name) {
        model.notice = CardNotice::switchReason;
        model.switchEvent = context.switchToCurrent;
      }
    }
    if (context.recoveryShown) {
      model.notice = CardNotice::recovery;
      model.switchEvent.reset();
    }
  }
  if (context.subscriptionTrouble) model.notice = CardNotice::serverProblem;
  if (context.singleServerNotice) model.notice = CardNotice::pickAnotherServer;
  if (model.notice != CardNotice::switchReason) model.switchEvent.reset();
  model.cardLine = cardLineOf(l, context.entry, override, context.serverCount);
  if (!automatic) {
    model.cardLineMaxLines = 1;
  } else if (model.preferredMemberName) {
    model.cardLineMaxLines = 2;
  }
  return model;
}

std::vector<QString> connectedCorporateNames(const corporate::CorporateController* corporate) {
  std::vector<QString> names;
  if (corporate == nullptr || !corporate->corporateAvailable()) return names;
  for (const corporate::CorporateConnection& profile : corporate->connections()) {
    if (std::holds_alternative<bridge::CorpState::Connected>(corporate->stateOf(profile.id).value)) {
      names.push_back(QString::fromStdString(profile.name));
    }
  }
  return names;
}

void fillAutoCardContext(CardContext& context, AutoGroupModel& groups) {
  if (!isAutoEntry(context.entry)) return;
  context.hasAutoGroups = true;
  const std::string& key = entryId(context.entry);
  context.memberRows = memberRows(groups, context.entry);
  if (const AutoGroupMemory* memory = groups.memory(key)) {
    context.marksFilter = groups.filterForMarks(context.entry, *memory);
    context.lastGood = memory->lastGood;
  }
  if (!context.lastGood) context.lastGood = groups.cachedLastGood(key);
  context.switchToCurrent = groups.switchNoticeFor(key);
  context.detailsOf = [&groups](const std::string& member) -> std::optional<MemberDetails> {
    if (std::optional<MemberDetails> kept = groups.details(member)) return kept;
    const std::optional<AutoGroupMember> listed = balancerMemberByName(groups, member);
    if (!listed) return std::nullopt;
    MemberDetails details;
    details.protocolLabel = listed->protocolLabel;
    details.endpointText = listed->endpointText;
    return details;
  };
}

}  // namespace vexo::app::tunnels::screens
