#pragma once
// Runs blocking work (file locks, retries, system lookups) on a worker pool
// and resumes the awaiting coroutine on its own executor, so the
// asynchronous runtime never waits on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace vexo::core::auto_group {

namespace detail {
// The work travels behind a shared pointer: GCC 12 may destroy a lambda
// parameter of a coroutine twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_work(std::shared_ptr<F> work) {
  co_return (*work)();
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F work) {
  return boost::asio::co_spawn(pool, detail::call_work(std::make_shared<F>(std::move(work))),
                               boost::asio::use_awaitable);
}

}  // namespace vexo::core::auto_group
