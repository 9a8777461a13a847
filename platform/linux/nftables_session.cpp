#include "platform/linux/nftables_session.hpp"

#include <nftables/libnftables.h>

#include <string>

namespace vexo::platform::linux_nft {
namespace {

std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t\r\n");
  return out.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::unique_ptr<NftSession>, std::string> NftSession::open() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return std::unexpected(std::string("nft_ctx_new failed"));
  if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    nft_ctx_free(ctx);
    return std::unexpected(std::string("nft_ctx_new failed"));
  }
  return std::unique_ptr<NftSession>(new NftSession(ctx));
}

NftSession::~NftSession() {
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

std::expected<std::string, std::string> NftSession::run(std::string_view commands, NftOutput output) {
  std::lock_guard lock(mutex_);
  unsigned flags = 0;
  if (output == NftOutput::Json) flags = NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_ECHO;
  nft_ctx_output_set_flags(ctx_, flags);
  const std::string buffer(commands);
  const int rc = nft_run_cmd_from_buffer(ctx_, buffer.c_str());
  // Reading a buffer also empties it for the next command.
  const char* printed = nft_ctx_get_output_buffer(ctx_);
  std::string out = printed != nullptr ? printed : "";
  std::string error = trimmed(nft_ctx_get_error_buffer(ctx_));
  if (rc != 0) {
    if (error.empty()) error = "nft: error " + std::to_string(rc);
    return std::unexpected(std::move(error));
  }
  return out;
}

std::expected<std::string, std::string> nft_quoted(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return std::unexpected("nft string longer than " + std::to_string(max_bytes) + " bytes");
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) {
      return std::unexpected(std::string("nft string holds a quote, a backslash or a control character"));
    }
  }
  return "\"" + std::string(text) + "\"";
}

}  // namespace vexo::platform::linux_nft
