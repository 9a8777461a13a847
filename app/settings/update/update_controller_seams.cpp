// The real downloader and installer behind the controller's seams; apart
// from the controller so that its tests link without them.
#include <utility>

#include "app/settings/update/update_controller.hpp"

namespace vexo::app::settings {

using bridge::Future;

// ---- the real downloader and installer behind the seams ----

namespace {

// Holds a share of the downloader, which therefore lives at least as long as the seam. The methods
// use `d_` without a null test, so a null pointer must be stopped before construction;
// `downloadsThrough` does that.
class DownloaderSeam final : public UpdateDownloads {
 public:
  explicit DownloaderSeam(std::shared_ptr<UpdateDownloader> d) : d_(std::move(d)) {}
  Future<DownloadResult> download(const UpdateBuild& build, std::function<void(DownloadProgress)> onProgress,
                                  std::function<void(bool)> onWaiting) override {
    return d_->download(build, std::move(onProgress), std::move(onWaiting));
  }
  void cancel() override { d_->cancel(); }
  std::filesystem::path installerPath(const UpdateBuild& build) const override { return d_->installerPath(build); }
  std::optional<std::filesystem::path> completeInstaller(const UpdateBuild& build) const override {
    return d_->completeInstaller(build);
  }
  bool sidecarMatches(const UpdateBuild& build) const override { return d_->sidecarMatches(build); }
  // A static call that does not go through `d_`. Nothing is caught here, so a read error reaches
  // the controller as an exception.
  QString fileSha256(const std::filesystem::path& file) const override { return UpdateDownloader::fileSha256(file); }
  void deleteFilesExcept(const std::optional<UpdateBuild>& build) const override { d_->deleteFilesExcept(build); }

 private:
  std::shared_ptr<UpdateDownloader> d_;
};

// Shares ownership of the installer in the same way and likewise expects a non-null pointer, which
// `installsThrough` ensures.
class InstallerSeam final : public UpdateInstalls {
 public:
  explicit InstallerSeam(std::shared_ptr<WindowsUpdateInstaller> i) : i_(std::move(i)) {}
  Future<bool> checkInstallerSigner(const std::filesystem::path& installer) const override {
    return i_->checkInstallerSigner(installer);
  }
  Future<std::optional<InstallFailure>> run(std::filesystem::path installer, std::vector<std::string> corporateIds,
                                            std::optional<std::string> zaviraId) const override {
    return i_->run(std::move(installer), std::move(corporateIds), std::move(zaviraId));
  }

 private:
  std::shared_ptr<WindowsUpdateInstaller> i_;
};

}  // namespace

// Null in gives null out. `canInstallItself()` tests just the pointers, so a seam around a null
// downloader would make it answer true, and the first download would dereference null.
std::shared_ptr<UpdateDownloads> downloadsThrough(std::shared_ptr<UpdateDownloader> downloader) {
  if (!downloader) return nullptr;
  return std::make_shared<DownloaderSeam>(std::move(downloader));
}

// With no installer the option stays empty and `canInstallItself()` stays false, even when a
// downloader is there.
std::shared_ptr<UpdateInstalls> installsThrough(std::shared_ptr<WindowsUpdateInstaller> installer) {
  if (!installer) return nullptr;
  return std::make_shared<InstallerSeam>(std::move(installer));
}

}  // namespace vexo::app::settings
