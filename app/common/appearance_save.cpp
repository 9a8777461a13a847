/*
 * Converts the appearance settings to and from JSON text and writes them in background tasks that
 * run one after the other. saveAppearance notifies first and then enqueues; enqueue encodes on the
 * calling thread and starts a task that waits for the previous one before it writes. The name
 * tables serve both directions, so a stored name reads back as the same enumerator. pendingSave_
 * is the tail of the queue and is replaced without a lock, so calls to enqueue must not overlap.
 */
#include "app/common/appearance_save.hpp"

#include <QByteArray>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <array>
#include <exception>
#include <utility>

namespace vexo::app::common {

namespace {

// The position of a name is the value of its enumerator, so each table must keep the order of its
// enum: AppAccent::amber is 3 and finds "amber" at index 3.
constexpr std::array<std::string_view, 4> kAppearanceModeNames{"light", "dark", "warm", "system"};
constexpr std::array<std::string_view, 8> kAppearanceAccentNames{
    "mint", "cyan", "magenta", "amber", "lime", "violet", "red", "gold"};
constexpr std::array<std::string_view, 3> kAppearanceDensityNames{"compact", "standard", "comfy"};

template <class E, std::size_t N>
std::optional<E> appearanceByName(const std::array<std::string_view, N>& names,
                                  std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    // The match is exact, case included: "dark" gives index 1, "Dark" gives nothing.
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

void appearanceDebugLog(const std::string& line) { qDebug().noquote() << QString::fromStdString(line); }

}  // namespace

std::string_view appearanceName(AppThemeMode mode) {
  // at() throws std::out_of_range for a value beyond the table, such as a mode cast from 4.
  return kAppearanceModeNames.at(static_cast<std::size_t>(mode));
}
std::string_view appearanceName(AppAccent accent) {
  return kAppearanceAccentNames.at(static_cast<std::size_t>(accent));
}
std::string_view appearanceName(AppDensity density) {
  return kAppearanceDensityNames.at(static_cast<std::size_t>(density));
}
std::optional<AppThemeMode> themeModeByName(std::string_view name) {
  return appearanceByName<AppThemeMode>(kAppearanceModeNames, name);
}
std::optional<AppAccent> accentByName(std::string_view name) {
  return appearanceByName<AppAccent>(kAppearanceAccentNames, name);
}
std::optional<AppDensity> densityByName(std::string_view name) {
  return appearanceByName<AppDensity>(kAppearanceDensityNames, name);
}

std::string encodeAppearance(const AppearanceSettings& s) {
  // Written by hand: the key order is part of the format, and every value
  // is a fixed name or a boolean (nothing to escape).
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // Default settings give
  // {"mode":"dark","accent":"mint","density":"standard","showThroughput":true,"showActivity":true,"autoExplained":false}.
  std::string out = "{\"mode\":\"";
  out += appearanceName(s.mode);
  out += "\",\"accent\":\"";
  out += appearanceName(s.accent);
  out += "\",\"density\":\"";
  out += appearanceName(s.density);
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
  const auto doc = QJsonDocument::fromJson(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
  // Checked before any field is written, so a text such as [1], valid JSON but no object, leaves
  // settings untouched.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject o = doc.object();
  auto name = [&o](const char* key) -> std::string {
    const QJsonValue v = o.value(QLatin1String(key));
    // A missing key or a non-string value becomes an empty name, which is in no table, so the
    // field keeps its value.
    return v.isString() ? v.toString().toStdString() : std::string();
  };
  if (auto v = themeModeByName(name("mode"))) settings.mode = *v;
  if (auto v = accentByName(name("accent"))) settings.accent = *v;
  if (auto v = densityByName(name("density"))) settings.density = *v;
  for (auto [key, field] : {std::pair{"showThroughput", &AppearanceSettings::showThroughput},
                            std::pair{"showActivity", &AppearanceSettings::showActivity},
                            std::pair{"autoExplained", &AppearanceSettings::autoExplained}}) {
    const QJsonValue v = o.value(QLatin1String(key));
    // There is no conversion: 1 or "true" in the text leaves the switch as it was.
    if (v.isBool()) settings.*field = v.toBool();
  }
  return true;
}

AppearanceSaveChain::AppearanceSaveChain(FileGetter file, Writer write, Logger log)
    : file_(std::move(file)),
      write_(std::move(write)),
      log_(log ? std::move(log) : Logger(appearanceDebugLog)) {
  // An already completed future heads the queue, so the first enqueue can wait on it like any
  // other.
  std::promise<void> done;
  done.set_value();
  pendingSave_ = done.get_future().share();
}

AppearanceSaveChain::~AppearanceSaveChain() { waitIdle(); }

void AppearanceSaveChain::enqueue(const AppearanceSettings& settings) {
  // Encoded before the task starts, so later changes to settings don't alter this write. The task
  // works on copies of the functions and calls them, file() included, on its own thread.
  std::string text = encodeAppearance(settings);
  // Each write waits for the one before; its failure ends only itself.
  pendingSave_ = std::async(std::launch::async,
                            [previous = pendingSave_, file = file_, write = write_, log = log_,
                             text = std::move(text)] {
                              previous.wait();
                              try {
                                write(file(), text);
                              } catch (const std::exception& e) {
                                log(std::string("[AppearanceModel] could not save: ") + e.what());
                              } catch (...) {
                                log("[AppearanceModel] could not save: unknown error");
                              }
                            })
                     .share();
}

void AppearanceSaveChain::waitIdle() const {
  // Each task waits for the one before, so waiting for the newest covers the whole queue.
  if (pendingSave_.valid()) pendingSave_.wait();
}

void saveAppearance(const AppearanceSettings& settings, const std::function<void()>& notify,
                    AppearanceSaveChain& chain) {
  // Encoding comes after this call, so a change a listener makes to the same settings object is
  // saved too; if notify throws, nothing is queued.
  if (notify) notify();
  chain.enqueue(settings);
}

}  // namespace vexo::app::common
