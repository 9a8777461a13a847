#include "app/common/core_call_guard.hpp"

#include "app/bridge/types_settings.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"

namespace vexo::app::common {

GeoFetchError guardedCoreFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const GeoFetchError& already) {
    return already;
  } catch (const bridge::WgErrorException& e) {
    return GeoFetchError(diagnostics::errorLogText(error), e.error());
  } catch (...) {
    return GeoFetchError(diagnostics::errorLogText(error), std::nullopt);
  }
}

}  // namespace vexo::app::common
