#pragma once
// LinkSchemeModel: whether this client claims "clash://" links, kept in
// "link_scheme.json" ({"claimClashLinks": bool}) and applied through the
// core at every start and after every change. A fresh install claims the
// scheme and writes no file until the user changes the switch.

#include <filesystem>
#include <functional>

#include <QObject>

#include "app/bridge/future.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

inline constexpr const char* kLinkSchemeFileName = "link_scheme.json";

std::filesystem::path linkSchemeFile(const std::filesystem::path& appSupport);

class LinkSchemeModel : public QObject {
  Q_OBJECT

 public:
  // Registers (true) or removes (false) the per-user handler of the scheme.
  using ApplyClaim = std::function<bridge::Future<void>(bool)>;

  LinkSchemeModel(std::filesystem::path schemeFile, ApplyClaim applyClaim, LogSink log = defaultLogSink());

  bool claimClashLinks() const { return claim_; }
  const std::filesystem::path& schemeFile() const { return file_; }

  // Reads the file (anything unusable keeps the default), tells the
  // listeners, then applies the choice.
  bridge::Future<void> load();
  // Applies the current choice; a failure is logged, never retried.
  bridge::Future<void> apply();
  // Nothing for the current value; else tells the listeners, saves (a failed
  // save is logged and the choice still holds for this run), then applies.
  bridge::Future<void> setClaimClashLinks(bool flag);

 signals:
  void changed();

 private:
  bridge::Future<void> save(bool flag);

  std::filesystem::path file_;
  ApplyClaim applyClaim_;
  LogSink log_;
  bool claim_ = true;
  SerialQueue saves_;
};

}  // namespace vexo::app::shell
