#pragma once
// Unpacking of a downloaded dashboard archive (zip, or tar compressed with
// gzip) into a fresh folder. The archive comes from the network, so only
// plain folders and regular files are ever written: entries that would leave
// the folder, links and special files are skipped with a warning, existing
// symbolic links inside the folder are never followed, and the number of
// entries and the bytes written are capped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace vexo::engine::archive {

struct ExtractLimits {
  std::size_t max_entries = 10000;
  // Total over all files of one archive.
  std::uint64_t max_bytes = 67108864;
};

// Both take the archive bytes and a destination folder that already exists;
// the error is a text. When every entry sits below one top-level folder, that
// folder's name is dropped from the written paths.
std::expected<void, std::string> extract_dashboard_zip(std::span<const std::uint8_t> bytes,
                                                       const std::filesystem::path& dest, ExtractLimits limits);
std::expected<void, std::string> extract_dashboard_tgz(std::span<const std::uint8_t> bytes,
                                                       const std::filesystem::path& dest, ExtractLimits limits);

}  // namespace vexo::engine::archive
