#pragma once
// One writer at a time on a stream whose write of a record takes several
// writes below: the writers of records sealed in turn wait for each other,
// so that the records leave in the order they were sealed and none is cut
// into by another.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::engine::proxy::transport {

class WriteTurns {
 public:
  explicit WriteTurns(const boost::asio::any_io_executor& executor)
      : idle_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Held while a writer writes: gives the turn back when it goes, on every
  // path out of the writer.
  class Held {
   public:
    explicit Held(WriteTurns& turns) : turns_(turns) {}
    ~Held() { turns_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    WriteTurns& turns_;
  };

  // Waits until no other writer holds the turn, then takes it; the caller
  // hands it to a `Held` at once.
  boost::asio::awaitable<void> acquire() {
    while (writing_) {
      auto [ec] = co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    writing_ = true;
  }

  bool busy() const { return writing_; }

 private:
  void release() {
    writing_ = false;
    idle_.cancel();
  }

  bool writing_ = false;
  boost::asio::steady_timer idle_;
};

}  // namespace vexo::engine::proxy::transport
