// vexo_state: prints where the core keeps its state and the application
// state it would read now (the LAN proxy password hidden).
//
//   vexo_state            the state folder and the current app_state as JSON
//   vexo_state --help

#include <cstdio>
#include <string_view>

#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "core/records/state_dir.hpp"

namespace records = vexo::core::records;

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    bool help = arg == "--help" || arg == "-h";
    std::fprintf(help ? stdout : stderr,
                 "usage: vexo_state\n"
                 "Prints the state folder and the current app_state.json as JSON.\n");
    return help ? 0 : 2;
  }
  // Warnings of the reader (a damaged file, say) go to standard error.
  vexo::log::install_stderr_sink();

  auto folder = records::require_client_state_dir();
  if (folder) {
    std::printf("state folder: %s\n", folder->c_str());
  } else {
    std::printf("state folder: none (%s)\n", folder.error().text.c_str());
  }
  auto path = records::app_state_path();
  if (path) {
    std::error_code ec;
    bool exists = std::filesystem::exists(*path, ec);
    std::printf("app_state: %s%s\n", path->c_str(), exists ? "" : " (not written yet: defaults)");
  }
  std::printf("%s\n", records::describe_app_state(records::get_app_state()).c_str());
  return 0;
}
