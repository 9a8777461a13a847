#pragma once
// Loads the UI module and starts it through its one C entry point
// (uikit/app_entry.h), handing it the messenger and the root view.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace vexo::uikit {

class BinaryMessenger;

class EngineHost {
 public:
  // Opens the module; the path must be absolute. Errors carry the loader's text.
  static std::expected<std::unique_ptr<EngineHost>, std::string> load(const std::filesystem::path& module_path);

  // Removes the handlers the module installed. The module's code stays
  // loaded until the process ends (see load).
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Calls the entry point once with the arguments (UTF-8; one that is not
  // valid UTF-8 is passed as the empty string). app_side is the UI
  // module's end of the MessengerLink; it and the view must outlive this host.
  // A non-zero return is an error.
  std::expected<void, std::string> start(const std::vector<std::string>& arguments, BinaryMessenger& app_side,
                                         QWidget* root_view);

  const std::filesystem::path& module_path() const;

 private:
  struct Impl;
  explicit EngineHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::uikit
