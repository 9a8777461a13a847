#pragma once
// What a TUN TCP stream shares with the listener's task, for the two files
// of this folder that implement them: the stream's two rings with their
// flags and wait points (TcpStreamHandle), and the task's wake-up
// (TcpStream::Link). Streams run on other executors than the task: the
// rings need no lock, the flags are atomic, and a waiting side is woken on
// its own executor (WaitPoints) or, for the task, on its strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/proxy/tun/ipstack/ring_buffer.hpp"
#include "engine/proxy/tun/ipstack/tcp_stream.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::proxy::tun::ipstack {

struct TcpStreamHandle {
  TcpStreamHandle() = default;
  TcpStreamHandle(const TcpStreamHandle&) = delete;
  TcpStreamHandle& operator=(const TcpStreamHandle&) = delete;
  ~TcpStreamHandle();

  // From the peer, not yet read: the task produces, the stream consumes.
  RingBuffer received;
  // Written by the application, not yet in the socket: the stream
  // produces, the task consumes.
  RingBuffer to_send;

  std::atomic<bool> closed_by_app{false};       // the stream was dropped
  std::atomic<bool> removed{false};             // the socket left the task's table
  std::atomic<bool> read_closed{false};         // no more data will arrive
  std::atomic<bool> write_closed{false};        // nothing more can be sent
  std::atomic<bool> shutdown_requested{false};  // the application closed its write half
  // The task left bytes in the socket because `received` was full: the
  // reader's next dequeue wakes it. Set and looked at across a seq_cst
  // fence on both sides (room_for_task, reader_took), so that either the
  // task sees the room or the reader sees the flag.
  std::atomic<bool> waiting_for_room{false};

  // Task: no room was left in `received` for the socket's bytes. True when
  // the reader has freed some meanwhile (move on), false once it is sure
  // to wake the task.
  bool room_for_task() {
    waiting_for_room.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (received.full()) return false;
    waiting_for_room.store(false, std::memory_order_relaxed);
    return true;
  }
  // Reader, after a dequeue: whether the task waits for that room.
  bool reader_took() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return waiting_for_room.load(std::memory_order_relaxed) && waiting_for_room.exchange(false);
  }

  // Guards only the arming and taking of the wait points: a side checks
  // the rings and flags under it before it waits, the other side changes
  // them first and takes the waiters under it after.
  std::mutex mutex;
  stream::WaitPoints reader;
  stream::WaitPoints writer;

  void wake_reader() { wake(reader); }
  void wake_writer() { wake(writer); }

 private:
  void wake(stream::WaitPoints& points) {
    stream::WaitPoints::Wakeups wakeups;
    {
      std::lock_guard lock(mutex);
      wakeups = points.take();
    }
    wakeups.run();
  }
};

// The listener's task as its streams (and the listener itself) reach it.
struct TcpStream::Link : std::enable_shared_from_this<TcpStream::Link> {
  explicit Link(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)) {}

  // Why the task is woken; wake-ups on their way to the strand gather.
  enum Reason : std::uint8_t { kReady = 1, kClosed = 2, kReset = 4 };
  // Wakes the task for another pass (a stream read, wrote, flushed, shut
  // down or went away); false once the task has ended. Any thread.
  bool notify(Reason reason = kReady);
  // strand: the same from the task's own side.
  void wake_here() {
    pending = true;
    if (timer) timer->cancel();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Set by the task as it ends, before it lets the streams see their end.
  std::atomic<bool> ended{false};
  // The reasons of the wake-up on its way to the strand (none: nothing is
  // on its way); later ones ride on it.
  std::atomic<std::uint8_t> posted{0};
  // The listener's reset: abort every connection at the next pass.
  std::atomic<bool> reset_requested{false};

  // strand: the task's sleep, and whether a pass is due at once.
  boost::asio::steady_timer* timer = nullptr;
  bool pending = false;
};

}  // namespace vexo::engine::proxy::tun::ipstack
