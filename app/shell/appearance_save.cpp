/*
 * Turns appearance settings into JSON and back, and writes them one save at a time.
 * saveAppearance() notifies the listeners and then hands the settings to the chain, which encodes
 * them and starts the write once the previous one has ended. Reading is lenient for each field, so
 * one bad value does not cost the others.
 */
#include "app/shell/appearance_save.hpp"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <exception>
#include <utility>

#include "app/common/state_files.hpp"

namespace vexo::app::shell {

std::string encodeAppearance(const AppearanceSettings& s) {
  // Written by hand: the key order is part of the format, and every value
  // is a fixed name or a boolean (nothing to escape).
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\"mode\":\"";
  out += common::enumName(s.mode);
  out += "\",\"accent\":\"";
  out += common::enumName(s.accent);
  out += "\",\"density\":\"";
  out += common::enumName(s.density);
  out += "\",\"showThroughput\":";
  out += flag(s.showThroughput);
  out += ",\"showActivity\":";
  out += flag(s.showActivity);
  out += ",\"autoExplained\":";
  out += flag(s.autoExplained);
  out += '}';
  return out;
}

bool applyStoredAppearance(std::string_view text, AppearanceSettings& settings) {
  QJsonParseError error{};
  // The size is passed explicitly because a string_view need not end in a null character.
  const auto doc = QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject o = doc.object();
  // A missing key and a value of another type, such as "density":3, are handled like an unknown
  // name: the field keeps its value.
  auto name = [&o](const char* key) -> std::string {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().toStdString() : std::string();
  };
  if (auto v = common::enumByName<AppThemeMode>(name("mode"))) settings.mode = *v;
  if (auto v = common::enumByName<AppAccent>(name("accent"))) settings.accent = *v;
  if (auto v = common::enumByName<AppDensity>(name("density"))) settings.density = *v;
  // Only real JSON booleans count; "false" in quotes or the number 1 leaves the switch as it was.
  for (auto [key, field] : {std::pair{"showThroughput", &AppearanceSettings::showThroughput},
                            std::pair{"showActivity", &AppearanceSettings::showActivity},
                            std::pair{"autoExplained", &AppearanceSettings::autoExplained}}) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isBool()) settings.*field = v.toBool();
  }
  return true;
}

// An empty write or log function is replaced by its default. pendingSave_ starts out settled so
// that the first save has nothing to wait for.
AppearanceSaveChain::AppearanceSaveChain(FileGetter file, Writer write, LogSink log)
    : file_(std::move(file)),
      write_(write ? std::move(write) : Writer([](const std::filesystem::path& p, const QString& text) {
        return common::writeTextAtomically(p, text);
      })),
      log_(log ? std::move(log) : defaultLogSink()),
      pendingSave_(settledFuture()) {}

void AppearanceSaveChain::enqueue(const AppearanceSettings& settings) {
  // Encoded now: a later change does not alter a save already queued.
  const QString text = QString::fromStdString(encodeAppearance(settings));
  bridge::Promise<void> next;
  // Each write starts when the one before has finished or failed; a failure
  // is logged and ends only its own write.
  pendingSave_.then([next, text, file = file_, write = write_, log = log_](const bridge::Future<void>&) {
    // Turns an exception from file() or write() into a failed future. Otherwise next would never
    // settle, and every later save would wait on it.
    auto start = [&]() -> bridge::Future<void> {
      try {
        return write(file(), text);
      } catch (...) {
        return bridge::Future<void>::failure(std::current_exception());
      }
    };
    start().then([next, log](const bridge::Future<void>& f) mutable {
      if (f.failed()) log("[AppearanceModel] could not save: " + errorText(f.error()));
      // Set after a failure too, so pendingSave() tells that a save has ended, not that it
      // succeeded.
      next.set_value();
    });
  });
  pendingSave_ = next.future();
}

void saveAppearance(const AppearanceSettings& settings, const std::function<void()>& notify,
                    AppearanceSaveChain& chain) {
  // Runs before the settings are encoded. As they are passed by reference, a change made by a
  // listener is included in this save.
  if (notify) notify();
  chain.enqueue(settings);
}

}  // namespace vexo::app::shell
