#pragma once
// The running process and the processes it starts: the program's own file,
// a detached start of another program (the desktop program's relaunch), and
// the memory the process holds.
//
// Windows: GetModuleFileNameW, CreateProcessW with DETACHED_PROCESS, and the
// working set of GetProcessMemoryInfo.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.hpp"

namespace vexo::platform {

// The full path of the running program's file; empty when the system does
// not tell it.
std::filesystem::path program_path();
// The same, or why the system does not tell it.
std::expected<std::filesystem::path, OsError> program_path_or_error();

// Starts `program` (an absolute path) with `arguments`, the environment and
// the current folder of this process, in a session of its own so that it
// outlives this process and its terminal. Fails when the program could not
// be started (not found, not executable); its exit is never waited for by
// the caller.
std::expected<void, OsError> start_detached_process(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments);

// The memory of this process resident in RAM (Linux's resident set, the
// counterpart of the Windows working set), in bytes.
std::expected<std::uint64_t, OsError> resident_memory_bytes();

}  // namespace vexo::platform
