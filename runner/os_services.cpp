// The desktop program's OS services over the platform layer, and the parts
// that are the UI toolkit's: timers and the hand-over listener.

#include "runner/os_services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"
#include "runner/logic/single_instance.hpp"

namespace vexo::runner {
namespace {

class LinuxProgramLocator final : public ProgramLocator {
 public:
  std::filesystem::path ProgramPath() const override { return platform::program_path(); }
};

class LinuxProcessLauncher final : public ProcessLauncher {
 public:
  bool Launch(const std::filesystem::path& program, const std::vector<std::string>& arguments) override {
    if (program.empty()) return false;
    return platform::start_detached_process(program, arguments).has_value();
  }
};

class LinuxDeviceEvents final : public DeviceEvents {
 public:
  // No device-removed notice exists for the toolkit's renderer here.
  bool Watch(std::function<void()>, std::function<void()>) override { return false; }
  bool StartedOnHardware() const override { return false; }
  bool HasHardwareAdapter() const override { return true; }
};

class QtTimerService final : public TimerService {
 public:
  ~QtTimerService() override {
    for (auto& [id, t] : timers_) delete t;
  }
  void Start(std::uint32_t id, std::uint64_t ms, std::function<void()> fire) override {
    Stop(id);
    auto* t = new QTimer();
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
    timers_[id] = t;
    t->start(static_cast<int>(std::min<std::uint64_t>(ms, 0x7fffffff)));
  }
  void Stop(std::uint32_t id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }

 private:
  std::map<std::uint32_t, QTimer*> timers_;
};

// The signal's handler only writes one byte into a pipe; the loop reads it.
std::atomic<int> g_termination_pipe{-1};

extern "C" void OnTerminationSignal(int) {
  const int saved = errno;
  const int fd = g_termination_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

class LinuxTerminationRequests final : public TerminationRequests {
 public:
  ~LinuxTerminationRequests() override {
    // Back to the default action before the pipe goes.
    for (int signal : {SIGTERM, SIGINT}) ::signal(signal, SIG_DFL);
    g_termination_pipe.store(-1);
    delete notifier_;
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  bool Watch(std::function<void()> on_request) override {
    if (fds_[0] >= 0 || !on_request) return false;
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return false;
    }
    on_request_ = std::move(on_request);
    notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, [this] {
      char bytes[16];
      while (::read(fds_[0], bytes, sizeof bytes) > 0) {
      }
      on_request_();
    });
    g_termination_pipe.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Once handled, the next one has the default action: a close that
    // hangs can still be ended.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
    return true;
  }

 private:
  int fds_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  std::function<void()> on_request_;
};

class LinuxInstanceGuard final : public InstanceGuard {
 public:
  explicit LinuxInstanceGuard(const std::filesystem::path& program_path) : os_(platform::single_instance()) {
    auto runtime = platform::runtime_folder();
    std::optional<std::string> runtimeText;
    if (runtime) runtimeText = runtime->string();
    paths_ = logic::LinuxInstancePaths(program_path.string(), runtimeText, platform::user_id());
    // Without $XDG_RUNTIME_DIR the folder lies in the shared /tmp: made
    // here, and refused unless it is the user's own with mode 0700.
    if (paths_ && !os_->prepare_folder(paths_->dir, !runtime)) paths_.reset();
  }
  ~LinuxInstanceGuard() override {
    if (server_) server_->close();
    delete server_;
  }

  bool EnsureSingleInstance(bool showExisting, bool waitForPrevious, const std::string& deep_link) override {
    if (!paths_) return false;  // runs unguarded
    auto lock = os_->open_lock(paths_->lock_file);
    if (!lock) return false;
    std::uint32_t waited = 0;
    for (;;) {
      auto attempt = (*lock)->try_take();
      if (attempt == platform::LockAttempt::Taken) {
        lock_ = std::move(*lock);  // held for the life of the process
        return false;
      }
      if (attempt == platform::LockAttempt::Failed) return false;
      if (!logic::KeepWaitingForPrevious(waitForPrevious, waited)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(logic::kGuardRetryStepMs));
      waited += logic::kGuardRetryStepMs;
    }
    if (!showExisting) return true;
    // The holder may be on its way out (a quit, a SIGTERM): it stopped
    // taking hand-overs, and once it lets go of the lock this start is the
    // instance instead of ending with nothing running.
    if (HandOver(deep_link, **lock) != platform::LockAttempt::Taken) return true;
    lock_ = std::move(*lock);
    return false;
  }

  void Listen(HandOverSink sink) override {
    if (!paths_ || !lock_ || server_) return;
    sink_ = std::move(sink);
    QString name = QString::fromStdString(paths_->socket_path);
    // A socket left by a crashed instance: the lock we hold says it is stale.
    QLocalServer::removeServer(name);
    server_ = new QLocalServer();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) return;
    QObject::connect(server_, &QLocalServer::newConnection, [this] {
      while (QLocalSocket* s = server_->nextPendingConnection()) Accept(s);
    });
  }

  void StopListening() override {
    if (!server_) return;
    server_->close();  // removes the socket file too
    delete server_;
    server_ = nullptr;
  }

 private:
  // Connects to the running instance (retrying while it starts), sends the
  // link frame when there is one, and closes: the closed connection asks the
  // instance to come forward. While nobody listens, the lock is tried again
  // at each look: Taken when the other instance ended meanwhile.
  platform::LockAttempt HandOver(const std::string& deep_link, platform::InstanceLock& lock) {
    std::vector<std::uint8_t> frame;
    if (!deep_link.empty()) frame = logic::EncodeLinkFrame(deep_link).value_or(std::vector<std::uint8_t>{});
    std::uint32_t searched = 0;
    for (;;) {
      // A hung instance cannot hold this start for more than 2 s.
      auto result = os_->hand_over(paths_->socket_path, frame, std::chrono::seconds(2));
      if (result != platform::HandOverResult::NoListener) return platform::LockAttempt::Busy;
      const auto attempt = lock.try_take();
      if (attempt != platform::LockAttempt::Busy) return attempt;
      // A closing instance may take longer than a starting one needs to
      // listen: its connections go down first.
      if (!logic::KeepWaitingForPrevious(true, searched)) return platform::LockAttempt::Busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(logic::kWindowSearchStepMs));
      searched += logic::kWindowSearchStepMs;
    }
  }

  void Accept(QLocalSocket* s) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>();
    auto bad = std::make_shared<bool>(false);
    // Nobody keeps a connection open for long.
    QTimer::singleShot(2000, s, [s] { s->abort(); });
    QObject::connect(s, &QLocalSocket::readyRead, s, [s, buffer, bad] {
      QByteArray chunk = s->readAll();
      if (*bad) return;
      buffer->insert(buffer->end(), chunk.begin(), chunk.end());
      if (buffer->size() >= logic::kLinkFrameHeaderBytes) {
        std::span<const std::uint8_t, logic::kLinkFrameHeaderBytes> header(buffer->data(),
                                                                           logic::kLinkFrameHeaderBytes);
        auto len = logic::LinkFramePayloadLength(header);
        if (!len || buffer->size() > logic::kLinkFrameHeaderBytes + *len) {
          *bad = true;
          buffer->clear();
          s->abort();
        }
      }
    });
    QObject::connect(s, &QLocalSocket::disconnected, s, [this, s, buffer, bad] {
      s->deleteLater();
      if (!*bad && !buffer->empty()) {
        if (auto link = logic::ParseLinkFrame(*buffer); link && sink_.on_link) sink_.on_link(*link);
      }
      if (sink_.on_show) sink_.on_show();
    });
  }

  std::shared_ptr<platform::SingleInstance> os_;
  std::optional<logic::InstancePaths> paths_;
  std::unique_ptr<platform::InstanceLock> lock_;
  QLocalServer* server_ = nullptr;
  HandOverSink sink_;
};

}  // namespace

std::unique_ptr<ProgramLocator> MakeLinuxProgramLocator() { return std::make_unique<LinuxProgramLocator>(); }
std::unique_ptr<ProcessLauncher> MakeLinuxProcessLauncher() { return std::make_unique<LinuxProcessLauncher>(); }
std::unique_ptr<DeviceEvents> MakeLinuxDeviceEvents() { return std::make_unique<LinuxDeviceEvents>(); }
std::unique_ptr<TimerService> MakeQtTimerService() { return std::make_unique<QtTimerService>(); }
std::unique_ptr<TerminationRequests> MakeLinuxTerminationRequests() {
  return std::make_unique<LinuxTerminationRequests>();
}
std::unique_ptr<InstanceGuard> MakeLinuxInstanceGuard(const std::filesystem::path& program_path) {
  return std::make_unique<LinuxInstanceGuard>(program_path);
}

}  // namespace vexo::runner
