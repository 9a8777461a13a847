// libFuzzer target: the controller's answers over arbitrary bytes, read as
// every record the core reads. Besides crashes it checks that what reads
// also survives the engine's writer: written again and read back, a record
// is unchanged, and the delay results keep one entry per answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/api/records/controller_answers.hpp"

namespace {

using namespace vexo::core::records;

void check(bool ok) {
  if (!ok) std::abort();
}

void proxies(std::string_view text) {
  auto answer = read_proxies(text);
  if (!answer) return;
  for (const auto& [name, entry] : answer->proxies) {
    if (!entry.vexo) continue;
    auto block = read_auto_group(*entry.vexo);
    if (!block) continue;
    const GroupSnapshot states = member_states(*block);
    check(states.members.size() == block->members.size());
    auto again = read_auto_group(json::Value(write_group_snapshot(states)));
    check(again && member_states(*again) == states);
  }
}

void delays(std::string_view text) {
  auto answers = read_detached_delay_answers(text);
  if (!answers) return;
  auto back = read_detached_delay_answers(write_detached_delay_results(*answers).dump());
  check(back && *back == *answers);
  auto results = delay_results(*answers);
  check(results.size() == answers->size());
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r.name);
  names.push_back("never asked before");
  auto picked = results_for(results, names);
  check(picked.size() == names.size());
  check(!picked.back().outcome);
}

void download(std::string_view text) {
  auto answer = read_download_answer(text);
  if (!answer) return;
  const DownloadAnswer written{answer->outcome, answer->body_bytes, answer->member, answer->paused, std::nullopt};
  check(read_download_answer(write_download_answer(written).dump()) == *answer);
}

void delay(std::string_view text) {
  auto full = read_delay_response(text);
  auto short_form = read_delay_response_short(text);
  // Whatever the full form reads, the short one reads too.
  if (full) {
    check(short_form && short_form->delay == full->delay);
    check(read_delay_response(write_delay_response(*full).dump()) == *full);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  proxies(text);
  delays(text);
  download(text);
  delay(text);
  (void)read_connection_snapshot(text);
  (void)read_connection_totals(text);
  return 0;
}
