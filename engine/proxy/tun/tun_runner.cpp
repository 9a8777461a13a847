#include "engine/proxy/tun/tun_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/tun/device_id.hpp"
#include "engine/proxy/tun/packet_bridge.hpp"
#include "engine/proxy/tun/run_loop.hpp"
#include "engine/proxy/tun/tun_routes.hpp"
#include "engine/stream/strand.hpp"
#include "engine/stream/task_timeout.hpp"
#include "platform/tun_device.hpp"

namespace vexo::engine::proxy::tun {
namespace {

namespace asio = boost::asio;
constexpr log::Logger kLog("vexo_wg_core::tun");

using session::IoError;
using session::IoErrorKind;
using Result = std::expected<void, EngineError>;

// An ending of the runner with what its error line needs.
struct Failure {
  EngineError error;
  bool permission_denied = false;
  // The packet bridge refusal writes its own line.
  bool logged = false;
};

Failure io_failure(const IoError& error) {
  return Failure{EngineError::Io(error.message()), error.kind() == IoErrorKind::PermissionDenied};
}

// The packet source and sink of every iteration. The adapter (none for a
// packet bridge) is declared first so that it closes after the reader and
// writer that use its descriptor.
struct Device {
  std::unique_ptr<platform::TunAdapter> adapter;
  // The adapter's index when its name servers were set: they go when the
  // run ends, before the adapter closes.
  std::optional<std::uint32_t> dns_set_on;
  std::string name;
  std::shared_ptr<PacketReader> reader;
  std::shared_ptr<PacketWriter> writer;
  // The adapter's MTU, which the stack's segments may fill.
  std::size_t mtu = 1500;
};
using DevicePtr = std::shared_ptr<Device>;

// One iteration's stack; the listener goes first.
struct Iteration {
  std::unique_ptr<ipstack::NetStack> stack;
  std::unique_ptr<ipstack::TcpListener> listener;
};

// Sleeps `duration`, or less when `stop` comes; true when it came. The
// losing wait is cancelled, so nothing stays registered on `stop`: a child
// signal per pause would stay listed on it for the runner's whole life.
asio::awaitable<bool> sleep_unless(std::chrono::milliseconds duration, stream::StopSignal stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.is_cancelled()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto stopping = stop.wait();
  auto either = std::move(sleeping) || std::move(stopping);
  co_await std::move(either);
  co_return stop.is_cancelled();
}

bool lists_adapter(const std::vector<platform::Adapter>& adapters, const std::string& name) {
  return std::any_of(adapters.begin(), adapters.end(), [&](const platform::Adapter& a) { return a.name == name; });
}

platform::IpPrefix prefix_of(const session::IpNetwork& network) {
  platform::IpPrefix out;
  out.address.v6 = network.v6;
  out.address.bytes = network.octets;
  out.prefix = network.prefix;
  return out;
}

// Waits until the system lists the new adapter; none when `stop` came first.
asio::awaitable<std::expected<bool, Failure>> wait_visible(const std::string& name, const stream::StopSignal& stop,
                                                           const TunRunnerTimings& timings) {
  std::optional<std::string> last_error;
  for (unsigned attempt = 1; attempt <= timings.visibility_attempts; ++attempt) {
    auto listed = platform::network_interfaces()->list_adapters();
    if (!listed) {
      last_error = listed.error().text;
    } else if (lists_adapter(*listed, name)) {
      co_return true;
    }
    if (attempt < timings.visibility_attempts) {
      auto op = sleep_unless(timings.visibility_pause, stop);
      if (co_await std::move(op)) co_return false;
    }
  }
  const auto waited = (timings.visibility_pause * timings.visibility_attempts).count();
  std::string text = fmt::format("tun device {} not visible after waiting {}ms", name, waited);
  if (last_error) text += fmt::format(" (last error: {})", *last_error);
  co_return std::unexpected(Failure{EngineError::Operation(std::move(text))});
}

// Finds or creates the adapter, waits for a new one to be listed and routes
// it. None when the stop came during the wait.
asio::awaitable<std::expected<DevicePtr, Failure>> open_adapter(const TunRunnerSettings& settings,
                                                                const AdapterTarget& target,
                                                                const stream::StopSignal& stop,
                                                                const TunRunnerTimings& timings) {
  const std::string& name = target.name;
  auto listed = platform::network_interfaces()->list_adapters();
  const bool exists = listed && lists_adapter(*listed, name);
  if (exists) {
    kLog.info("tun device {} already exists, using it.", name);
  } else {
    kLog.info("tun device {} does not exist, creating.", name);
  }

  platform::TunAdapterSettings adapter_settings;
  adapter_settings.name = name;
  adapter_settings.mtu = settings.mtu.value_or(65535);
  adapter_settings.guid = adapter_guid(target);
  if (!exists) {
    kLog.debug("setting tun ipv4 addr: {}", settings.gateway.to_string());
    adapter_settings.ipv4 = prefix_of(settings.gateway);
    if (settings.gateway_v6) {
      kLog.debug("setting tun ipv6 addr: {}", settings.gateway_v6->to_string());
      adapter_settings.ipv6 = prefix_of(*settings.gateway_v6);
    }
  }
  auto opened = platform::tun_devices()->open(adapter_settings, !exists);
  if (!opened) co_return std::unexpected(io_failure(io_error_of(opened.error())));
  auto device = std::make_shared<Device>();
  device->adapter = std::move(*opened);
  device->name = name;

  if (!exists) {
    auto op = wait_visible(name, stop, timings);
    auto seen = co_await std::move(op);
    if (!seen) co_return std::unexpected(std::move(seen.error()));
    if (!*seen) co_return DevicePtr{};
  }
  // An adapter that was already there keeps its addresses but is routed as
  // well: without routes it would capture nothing while the run looks fine.
  kLog.info("setting up routes for tun {}", name);
  if (auto routed = setup_tun_routes(settings, name, &device->dns_set_on); !routed) {
    co_return std::unexpected(io_failure(routed.error()));
  }

  auto ex = co_await asio::this_coro::executor;
  auto io = make_fd_packet_io(ex, device->adapter->packet_fd(), adapter_settings.mtu);
  device->reader = std::move(io.reader);
  device->writer = std::move(io.writer);
  device->mtu = adapter_settings.mtu;
  co_return device;
}

asio::awaitable<bool> drain_owned(std::shared_ptr<Iteration> iteration, DevicePtr device,
                                  std::shared_ptr<const TunRunnerTimings> timings) {
  if (timings->drain) {
    auto op = timings->drain(*iteration->stack, *device->writer, timings->drain_per_read);
    co_await std::move(op);
  } else {
    auto op = drain_stack_on_stop(*iteration->stack, *device->writer, timings->drain_per_read);
    co_await std::move(op);
  }
  co_return true;
}

// Lets the stack flush its last packets (resets of the open connections,
// late UDP answers) to the device, for a bounded time. The drain task holds
// the stack and the device, so a cut drain never sees them go.
asio::awaitable<void> drain(std::shared_ptr<Iteration> iteration, DevicePtr device,
                            std::shared_ptr<const TunRunnerTimings> timings) {
  iteration->listener->reset();
  std::function<asio::awaitable<bool>()> task = [iteration, device, timings] {
    return drain_owned(iteration, device, timings);
  };
  auto op = stream::with_timeout<bool>(std::move(task), timings->drain_total);
  auto done = co_await std::move(op);
  if (!done) kLog.debug("tun stop: drain cut at {}", encoding::duration_text(timings->drain_total));
}

asio::awaitable<Result> run_iterations(DevicePtr device, const TunRunnerSettings& settings,
                                       const proxy::inbound::InboundDispatcherPtr& dispatcher,
                                       const dns::DnsResolverPtr& resolver,
                                       const OutboundInterfaceSource& outbound_interface,
                                       const stream::StopSignal& stop,
                                       std::shared_ptr<const TunRunnerTimings> timings) {
  auto ex = co_await asio::this_coro::executor;
  std::uint32_t restarts = 0;
  for (;;) {
    if (stop.is_cancelled()) {
      kLog.info("tun runner cancelled before iteration");
      co_return Result{};
    }
    auto parts = ipstack::NetStack::create(ex, device->mtu);
    auto iteration = std::make_shared<Iteration>(Iteration{std::move(parts.stack), std::move(parts.listener)});
    RunLoopInputs inputs;
    inputs.stack = iteration->stack.get();
    inputs.listener = iteration->listener.get();
    inputs.udp = std::move(parts.udp);
    inputs.device_reader = device->reader.get();
    inputs.device_writer = device->writer.get();
    inputs.dispatcher = dispatcher;
    inputs.resolver = resolver;
    inputs.dns_hijack = settings.dns_hijack;
    inputs.so_mark = settings.so_mark;
    inputs.outbound_interface = outbound_interface;
    inputs.stop = stop;

    RunLoopResult result;
    if (timings->loop) {
      auto op = timings->loop(std::move(inputs));
      result = co_await std::move(op);
    } else {
      auto op = tun_run_loop(std::move(inputs));
      result = co_await std::move(op);
    }

    if (result.stopped) {
      kLog.info("tun stop signal received");
    } else if (result.error.empty()) {
      kLog.info("tun runner inner loop exited cleanly");
    } else {
      if (restarts < std::numeric_limits<std::uint32_t>::max()) ++restarts;
      kLog.error("tun runner inner loop died ({}); restart #{}; rebuilding netstack while keeping tun fd", result.error,
                 restarts);
      iteration.reset();
      // A stop during the pause ends it: the engine waits for the runner
      // only briefly, and a runner left behind would keep the adapter.
      auto op = sleep_unless(timings->restart_step * std::min<std::uint32_t>(restarts, 8), stop);
      co_await std::move(op);
      continue;
    }
    auto op = drain(std::move(iteration), std::move(device), timings);
    co_await std::move(op);
    co_return Result{};
  }
}

asio::awaitable<std::expected<void, Failure>> run_runner(TunRunnerSettings settings,
                                                         proxy::inbound::InboundDispatcherPtr dispatcher,
                                                         dns::DnsResolverPtr resolver,
                                                         OutboundInterfaceSource outbound_interface,
                                                         stream::StopSignal stop, TunRunnerTimings timings_in) {
  auto timings = std::make_shared<const TunRunnerTimings>(std::move(timings_in));
  DevicePtr device;
  if (auto key = packet_bridge_key(settings.device_id)) {
    auto bridge = find_packet_bridge(std::string(*key));
    if (!bridge) {
      kLog.error("tun initialization failed: no packet bridge registered for device-id '{}'", settings.device_id);
      co_return std::unexpected(
          Failure{EngineError::InvalidConfig(fmt::format("no packet bridge registered for '{}'", settings.device_id)),
                  false, true});
    }
    device = std::make_shared<Device>();
    device->reader = std::move(bridge->source);
    device->writer = std::move(bridge->sink);
  } else {
    auto target = parse_device_id(settings.device_id);
    if (!target) co_return std::unexpected(Failure{target.error()});
    auto op = open_adapter(settings, *target, stop, *timings);
    auto opened = co_await std::move(op);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!*opened) {
      kLog.info("tun runner stopped while waiting for tun {}", target->name);
      co_return std::expected<void, Failure>{};
    }
    device = std::move(*opened);
  }
  if (!device->reader || !device->writer) {
    co_return std::unexpected(io_failure(IoError::other("the tun device gives no packet reader and writer")));
  }
  // Held past the iterations, which let go of their share, so that the
  // name servers go while the adapter is still there.
  DevicePtr held = device;
  auto op = run_iterations(std::move(device), settings, dispatcher, resolver, outbound_interface, stop, timings);
  co_await std::move(op);
  if (held->dns_set_on) release_tun_dns(*held->dns_set_on, held->name);
  co_return std::expected<void, Failure>{};
}

}  // namespace

struct TunRunnerHandle::Task {
  // Cancelled once the runner has ended.
  stream::StopSignal done;
};

TunRunnerHandle::TunRunnerHandle(boost::asio::any_io_executor executor, TunRunnerSettings settings,
                                 proxy::inbound::InboundDispatcherPtr dispatcher, dns::DnsResolverPtr resolver,
                                 OutboundInterfaceSource outbound_interface, std::optional<stream::StopSignal> stop,
                                 TunRunnerTimings timings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      dispatcher_(std::move(dispatcher)),
      resolver_(std::move(resolver)),
      outbound_interface_(std::move(outbound_interface)),
      stop_(stop ? *stop : stream::StopSignal()),
      timings_(std::move(timings)) {}

TunRunnerHandle::~TunRunnerHandle() = default;

void TunRunnerHandle::start_tun_runner() {
  if (!settings_.enable) {
    kLog.info("tun is disabled, skipping");
    return;
  }
  auto task = std::make_shared<Task>();
  // The runner's packets do not queue behind the control plane.
  asio::co_spawn(stream::new_strand(executor_),
                 run_tun_runner(settings_, dispatcher_, resolver_, outbound_interface_, stop_, timings_),
                 [task](std::exception_ptr failure, const Result&) {
                   if (failure) kLog.error("tun runner ended by an exception");
                   task->done.cancel();
                 });
  std::lock_guard lock(mutex_);
  // An earlier task is left to run on its own.
  task_ = std::move(task);
}

void TunRunnerHandle::shutdown_tun_runner() {
  kLog.info("shutting down tun runner");
  stop_.cancel();
}

boost::asio::awaitable<void> TunRunnerHandle::join_tun_runner() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mutex_);
    task = std::exchange(task_, nullptr);
  }
  if (!task) co_return;
  auto op = sleep_unless(timings_.join_limit, task->done);
  if (!co_await std::move(op)) {
    kLog.debug("tun runner did not end within {}", encoding::duration_text(timings_.join_limit));
  }
}

boost::asio::awaitable<Result> run_tun_runner(TunRunnerSettings settings,
                                              proxy::inbound::InboundDispatcherPtr dispatcher,
                                              dns::DnsResolverPtr resolver, OutboundInterfaceSource outbound_interface,
                                              stream::StopSignal stop, TunRunnerTimings timings) {
  auto op = run_runner(std::move(settings), std::move(dispatcher), std::move(resolver), std::move(outbound_interface),
                       std::move(stop), std::move(timings));
  auto ran = co_await std::move(op);
  if (ran) co_return Result{};
  Failure& failure = ran.error();
  if (!failure.logged) {
    if (failure.error.kind() == EngineErrorKind::Io) {
      if (failure.permission_denied) {
        kLog.error(
            "tun initialization failed: permission denied. Please make sure the program has the necessary "
            "permissions to create and manage TUN interfaces.");
      } else {
        kLog.error("tun initialization I/O error: {}", failure.error.text());
      }
    } else {
      kLog.error("tun initialization error: {}", failure.error.display());
    }
  }
  co_return std::unexpected(std::move(failure.error));
}

}  // namespace vexo::engine::proxy::tun
