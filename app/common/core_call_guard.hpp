#pragma once
// The guard put around core calls whose failures a screen tells apart: any
// failure comes back as GeoFetchError, with the error's log text and the
// core error when it was one (so "damaged file" and "preset gone" can be
// asked of it).

#include <exception>
#include <type_traits>

#include "app/bridge/future.hpp"
#include "app/common/geo_fetch_error.hpp"

namespace vexo::app::common {

// `error` as the guard passes it on (a GeoFetchError stays as it is).
GeoFetchError guardedCoreFailure(const std::exception_ptr& error);

// Awaits `call`; its value, or its failure as GeoFetchError.
template <class T>
bridge::Future<T> guardCoreCall(bridge::Future<T> call) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await call;
      co_return;
    } else {
      T value = co_await call;
      co_return value;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  throw guardedCoreFailure(failure);
}

}  // namespace vexo::app::common
