/*
 * Runs nft command text through a libnftables context, with the library's functions looked up at
 * run time. open() binds the function table, makes a context and turns on buffering, so that run()
 * can collect output and errors as strings. Each run() holds the session's mutex from setting the
 * flags to reading both buffers, because all of these belong to the one context. Text from outside
 * that goes into a command as a string is meant to pass through nft_quoted() first.
 */
#include "platform/linux/nftables_session.hpp"

#include <nftables/libnftables.h>

#include <expected>
#include <string>

#include "platform/lazy_library.hpp"

namespace vexo::platform::linux_nft {
namespace {

// libnftables (and libmnl, libnftnl, libjansson, libgmp... under it) is
// loaded by the first session: only the kill switch and the LAN firewall
// rule need it, and most runs of the engine use neither.
struct NftApi {
  // decltype takes each pointer's type from the libnftables header, so calls through the table are
  // checked like direct ones.
  decltype(&nft_ctx_new) ctx_new = nullptr;
  decltype(&nft_ctx_free) ctx_free = nullptr;
  decltype(&nft_ctx_buffer_output) buffer_output = nullptr;
  decltype(&nft_ctx_buffer_error) buffer_error = nullptr;
  decltype(&nft_ctx_output_set_flags) output_set_flags = nullptr;
  decltype(&nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
  decltype(&nft_ctx_get_output_buffer) get_output_buffer = nullptr;
  decltype(&nft_ctx_get_error_buffer) get_error_buffer = nullptr;
};

std::expected<const NftApi*, std::string> nft_api() {
  // A function-local static is constructed once even when several threads open their first session
  // together.
  static LazyLibrary library("libnftables.so.1", "libnftables1");
  return library.table<NftApi>([](LazyLibrary& l, NftApi& api, std::string& error) {
    l.bind(api.ctx_new, "nft_ctx_new", error);
    l.bind(api.ctx_free, "nft_ctx_free", error);
    l.bind(api.buffer_output, "nft_ctx_buffer_output", error);
    l.bind(api.buffer_error, "nft_ctx_buffer_error", error);
    l.bind(api.output_set_flags, "nft_ctx_output_set_flags", error);
    l.bind(api.run_cmd_from_buffer, "nft_run_cmd_from_buffer", error);
    l.bind(api.get_output_buffer, "nft_ctx_get_output_buffer", error);
    l.bind(api.get_error_buffer, "nft_ctx_get_error_buffer", error);
  });
}

// Null or all-blank text gives an empty string, which run() takes as "nft printed no error".
// "\tError: x\n" becomes "Error: x".
std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t\r\n");
  return out.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::unique_ptr<NftSession>, std::string> NftSession::open() {
  auto api = nft_api();
  if (!api) return std::unexpected(api.error());
  const NftApi& nft = **api;
  nft_ctx* ctx = nft.ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return std::unexpected(std::string("nft_ctx_new failed"));
  // Without buffering nft would write to the process's stdout and stderr, and run() would have
  // nothing to return. No session owns the context yet, so a failure here must free it by hand.
  if (nft.buffer_output(ctx) != 0 || nft.buffer_error(ctx) != 0) {
    nft.ctx_free(ctx);
    return std::unexpected(std::string("nft_ctx_new failed"));
  }
  return std::unique_ptr<NftSession>(new NftSession(ctx));
}

NftSession::~NftSession() {
  // A session exists only once the library was bound.
  if (ctx_ != nullptr) (*nft_api())->ctx_free(ctx_);
}

std::expected<std::string, std::string> NftSession::run(std::string_view commands, NftOutput output) {
  std::lock_guard lock(mutex_);
  const NftApi& nft = **nft_api();
  unsigned flags = 0;
  if (output == NftOutput::Json) flags = NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_ECHO;
  // Set on every run, as flags stay on the context: a Json run would otherwise change the output
  // of the next Text run.
  nft.output_set_flags(ctx_, flags);
  // libnftables wants a terminated string, which a string_view does not promise.
  const std::string buffer(commands);
  const int rc = nft.run_cmd_from_buffer(ctx_, buffer.c_str());
  // Reading a buffer also empties it for the next command.
  const char* printed = nft.get_output_buffer(ctx_);
  std::string out = printed != nullptr ? printed : "";
  // Read after success too, so text from this command cannot turn up as the error of a later one.
  std::string error = trimmed(nft.get_error_buffer(ctx_));
  if (rc != 0) {
    if (error.empty()) error = "nft: error " + std::to_string(rc);
    return std::unexpected(std::move(error));
  }
  return out;
}

std::expected<std::string, std::string> nft_quoted(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return std::unexpected("nft string longer than " + std::to_string(max_bytes) + " bytes");
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would fall under the 0x20
    // test; as unsigned values they pass.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) {
      return std::unexpected(std::string("nft string holds a quote, a backslash or a control character"));
    }
  }
  return "\"" + std::string(text) + "\"";
}

}  // namespace vexo::platform::linux_nft
