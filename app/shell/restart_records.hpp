#pragma once
// The two notes one run leaves for the next: "gpu_relaunch.json" (the
// desktop program restarts the UI after losing the graphics device) and
// "update_resume.json" (the updater is about to run the installer). Each
// says which tunnel and corporate connections were on; the next start reads
// it once, deletes it and trusts it only while it is fresh.
//
// Fresh means close to now in either direction: a note dated in the future
// beyond the window (a skewed clock, a hand-edited file) is as stale as an
// old one, so it cannot bring a tunnel back days later.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

using RecordTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kGpuRelaunchMarkerFreshness{300};
inline constexpr std::chrono::seconds kUpdateResumeFreshness{3600};

// |now - at| <= window.
bool isFreshRecord(RecordTime now, RecordTime at, std::chrono::seconds window);

// ISO 8601 UTC with milliseconds and "Z"; the parse takes any ISO date and
// time (a zone-less one as local time) and none for anything else.
QString recordTimeText(RecordTime at);
std::optional<RecordTime> parseRecordTime(const QString& text);

// A note that exists but cannot be read (not a regular file, too large, not
// UTF-8, access refused).
class RecordReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's text, none when it does not exist; a plain read without
// recovery from temporary siblings. Fails with RecordReadError.
std::optional<QString> readRecordText(const std::filesystem::path& file);

// Deletes the file and "<file>.tmp", each when it exists; a failure on one
// does not stop the other and is not reported.
void deleteStateFileAndTmp(const std::filesystem::path& file);

// ---- graphics relaunch marker ----

struct GpuRelaunchMarker {
  std::optional<std::string> zaviraId;  // none: the tunnel was off
  std::vector<std::string> corporateIds;
  RecordTime at;
  bool operator==(const GpuRelaunchMarker&) const = default;
};

inline constexpr const char* kGpuRelaunchMarkerName = "gpu_relaunch.json";

std::filesystem::path gpuRelaunchMarkerFile(const std::filesystem::path& appSupport);

// The compact JSON of the marker: "zavira_id" (null for none or empty),
// "corporate_ids" (always, empty ids left out), "at".
QString gpuRelaunchMarkerText(const GpuRelaunchMarker& marker);
// None for anything but a well-formed marker object.
std::optional<GpuRelaunchMarker> parseGpuRelaunchMarker(const QString& text);

// Creates the folder when missing and writes the marker atomically.
bridge::Future<void> writeGpuRelaunchMarker(const std::filesystem::path& file, const GpuRelaunchMarker& marker);

// The start-up read: the marker when the file parsed and is fresh at `now`;
// the file is deleted whatever it held. A read failure is logged
// "gpu relaunch: marker not read (<type>)" and gives none.
std::optional<GpuRelaunchMarker> readGpuRelaunchMarker(const std::filesystem::path& file, RecordTime now,
                                                       const LogSink& log);

// ---- update resume ----

struct UpdateResumeRecord {
  std::optional<std::string> zaviraId;
  std::vector<std::string> corporateIds;
  std::string fromBuild;  // empty when the updater could not read it
  std::string toBuild;    // never empty
  RecordTime at;
  bool operator==(const UpdateResumeRecord&) const = default;
};

enum class UpdateResumeVerdict { none, updated, notInstalled };

struct UpdateResumeResult {
  UpdateResumeVerdict verdict = UpdateResumeVerdict::none;
  std::optional<UpdateResumeRecord> record;
  bool operator==(const UpdateResumeResult&) const = default;
};

inline constexpr const char* kUpdateResumeName = "update_resume.json";

// "zavira_id", "corporate_ids" (only when a non-empty id is left),
// "from_build", "to_build", "at", in that order.
QString updateResumeText(const UpdateResumeRecord& record);
std::optional<UpdateResumeRecord> parseUpdateResume(const QString& text);

// The record's file in the update folder; the folder is asked for when the
// file is used.
class UpdateResumeFile {
 public:
  using FolderGetter = std::function<std::filesystem::path()>;
  explicit UpdateResumeFile(FolderGetter folder) : folder_(std::move(folder)) {}

  std::filesystem::path path() const;
  // None when missing or malformed; fails with RecordReadError.
  std::optional<UpdateResumeRecord> read() const;
  bridge::Future<void> write(const UpdateResumeRecord& record) const;
  void remove() const;

 private:
  FolderGetter folder_;
};

// The update folder (the UI's state folder; the downloads live in its
// "updates"). None is logged "update folder: not found (<type>); no
// automatic update this run".
std::optional<std::filesystem::path> findUpdateFolder(const std::optional<std::filesystem::path>& appSupport,
                                                      const LogSink& log);

// The build identifier of this program ("1.0.8.14", not the package
// version): the one the update check compares with a manifest's "build",
// the update resume record keeps and the version record names.
std::string currentAppBuild();

// The start-up read: once, the file deleted whatever it held.
UpdateResumeResult readUpdateResumeAtStart(RecordTime now, const UpdateResumeFile& file,
                                           const std::string& currentBuild, const LogSink& log);

}  // namespace vexo::app::shell
