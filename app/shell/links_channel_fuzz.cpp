// libFuzzer target: the "vexo/links" handler over arbitrary bytes taken as a
// method call of the standard codec. Besides crashes it checks that a call
// delivers at most one link, only for "link", and only a non-blank text
// without surrounding white space.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/shell/link_inbox.hpp"

namespace {

void linksFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::shell;
  auto call = vexo::uikit::decode_method_call({data, size});
  if (!call) {
    // Any codec value as the argument of "link" too.
    auto value = vexo::uikit::decode_value({data, size});
    if (!value) return 0;
    call = vexo::uikit::MethodCall{"link", std::move(*value)};
  }
  int delivered = 0;
  handleLinksCall(*call, [&](const QString& link) {
    ++delivered;
    linksFuzzCheck(!link.isEmpty() && link == link.trimmed());
  });
  linksFuzzCheck(delivered <= 1);
  linksFuzzCheck(delivered == 0 || call->method == "link");
  return 0;
}
