#pragma once
// For tests (header-only): running an npm test oracle, a pinned npm package
// driven with node by a script of engine/crypto/oracle/.
// scripts/setup_oracles.sh installs the packages into build/oracles/ of the
// source tree, which VEXO_SOURCE_DIR (set by CTest) names. Bytes go to node
// as hex in its arguments and come back as hex lines. Every call starts node
// once (about a quarter of a second), so a test batches what it needs where
// it can; messages stay small (an argument holds at most 128 KiB).

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/hex.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::crypto::test_support {

using OracleBytes = std::vector<std::uint8_t>;

struct OraclePaths {
  std::string node;
  std::filesystem::path scripts;  // engine/crypto/oracle
  std::filesystem::path package;  // .../node_modules/<the first package asked for>
};

// Where node, the scripts and the first of `packages` are, or why `oracle`
// (the name the messages give it) cannot run: node or one of the packages
// is missing.
inline std::expected<OraclePaths, std::string> npm_oracle_paths(std::string_view oracle,
                                                                std::initializer_list<std::string_view> packages) {
  const char* source = std::getenv("VEXO_SOURCE_DIR");
  if (source == nullptr || *source == '\0') {
    return std::unexpected(std::string("VEXO_SOURCE_DIR is not set (CTest sets it to the source folder)"));
  }
  auto node = engine::test_support::require_program("node", "nodejs");
  if (!node) return std::unexpected(std::string(oracle) + " needs node: " + node.error());
  const std::filesystem::path root(source);
  const std::filesystem::path modules = root / "build/oracles/node_modules";
  for (const std::string_view package : packages) {
    if (!std::filesystem::exists(modules / package / "package.json")) {
      return std::unexpected(std::string(package) + " is not installed in " + (root / "build/oracles").string() +
                             " (run scripts/setup_oracles.sh)");
    }
  }
  const std::string_view first = packages.size() == 0 ? std::string_view() : *packages.begin();
  return OraclePaths{*node, root / "engine/crypto/oracle", modules / first};
}

// One request: an operation and its byte arguments.
struct OracleRequest {
  std::string op;
  std::vector<OracleBytes> args;
};

inline OracleBytes oracle_bytes(std::span<const std::uint8_t> b) { return OracleBytes(b.begin(), b.end()); }

// Runs `script` of the scripts folder with the package folder and the
// requests as its arguments and answers each request's results in order.
// An empty field is an empty result, wherever it stands on the line.
inline std::expected<std::vector<std::vector<OracleBytes>>, std::string> run_npm_oracle(
    std::string_view oracle, const OraclePaths& paths, std::string_view script,
    const std::vector<OracleRequest>& requests) {
  std::vector<std::string> argv{paths.node, (paths.scripts / script).string(), paths.package.string()};
  for (const OracleRequest& request : requests) {
    std::string arg = request.op;
    for (const OracleBytes& bytes : request.args) arg.append(":").append(encoding::hex_encode(bytes));
    argv.push_back(std::move(arg));
  }
  const engine::test_support::ScratchDir dir("npm-oracle");
  const auto run = engine::test_support::run_program(argv, dir.path());
  if (run.exit_code != 0) return std::unexpected(std::string(oracle) + " failed: " + run.err);

  std::vector<std::vector<OracleBytes>> answers;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<OracleBytes> results;
    for (std::size_t start = 0;;) {
      const std::size_t end = line.find(':', start);
      const std::string_view field = std::string_view(line).substr(start, end - start);
      auto bytes = encoding::hex_decode(field);
      if (!bytes) return std::unexpected(std::string(oracle) + " answered no hex: " + line.substr(0, 80));
      results.push_back(std::move(*bytes));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    answers.push_back(std::move(results));
  }
  if (answers.size() != requests.size()) return std::unexpected(std::string(oracle) + " answered too few lines");
  return answers;
}

}  // namespace vexo::engine::crypto::test_support
