/*
 * Gives the models their default log sink and turns a stored exception into text for a log line.
 * Both error helpers rethrow the pointer to get at the exception, and fall back to a fixed word
 * when it is null or holds something not derived from std::exception.
 */
#include "app/shell/model_support.hpp"

#include "app/diagnostics/scrub/error_log_text.hpp"

#include <cxxabi.h>

#include <QDebug>

#include <cstdlib>
#include <memory>
#include <typeinfo>


namespace vexo::app::shell {

LogSink defaultLogSink() {
  return [](const std::string& line) { qInfo().noquote() << QString::fromStdString(line); };
}

std::string errorText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Errors of downloads and imports may carry a source URL with its token.
    return diagnostics::redactUrls(QString::fromUtf8(e.what())).toStdString();
  } catch (...) {
  }
  return "unknown error";
}

std::string errorTypeName(const std::exception_ptr& error) {
  const std::type_info* type = nullptr;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // std::exception is polymorphic, so typeid of the reference names the thrown type; the
    // type_info outlives the handler.
    type = &typeid(e);
  } catch (...) {
  }
  if (type == nullptr) return "unknown";
  int status = 0;
  // The demangled name is malloc'ed, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : type->name();
  // "a::b::PanicError" becomes "PanicError"; a name without "::" stays whole.
  const auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace vexo::app::shell
