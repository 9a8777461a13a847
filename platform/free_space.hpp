#pragma once
// The free space of the drive that holds a folder, for checks made before
// a large file is written (the update download asks for twice the
// installer's size).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vexo::platform {

// Bytes an unprivileged writer may still use on the folder's file system;
// none when the folder cannot be asked (missing, no permission).
std::optional<std::int64_t> free_space_bytes(const std::filesystem::path& folder);

}  // namespace vexo::platform
