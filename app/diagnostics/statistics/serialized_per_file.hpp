#pragma once
// Read-change-write steps on one file, chained by the file's absolute path
// across the whole process: whoever opened the file, a step starts after
// the previous step of the same path has finished, whether that succeeded
// or failed.
//
//   co_await runSerializedPerFile(prefsFile, [=] { return rewrite(prefsFile); });
//
// The caller gets its own step's outcome, failure included; a failure never
// reaches a later step.
#include <filesystem>
#include <memory>

#include "app/bridge/future.hpp"
#include "app/shell/localized_texts.hpp"

namespace vexo::app::diagnostics {

// The chain of the file's absolute path (one per path, for the process).
std::shared_ptr<shell::SerialQueue> fileChainOf(const std::filesystem::path& file);

template <class F>
auto runSerializedPerFile(const std::filesystem::path& file, F action) {
  std::shared_ptr<shell::SerialQueue> chain = fileChainOf(file);
  return shell::runSerialized(*chain, std::move(action));
}

}  // namespace vexo::app::diagnostics
