#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include "runner/logic/single_instance.hpp"
#include "runner/os_services.hpp"

namespace vexo::runner {
namespace {

class LinuxProgramLocator final : public ProgramLocator {
 public:
  std::filesystem::path ProgramPath() const override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !p.is_absolute()) return {};
    return p;
  }
};

class LinuxProcessLauncher final : public ProcessLauncher {
 public:
  bool Launch(const std::filesystem::path& program, const std::vector<std::string>& arguments) override {
    if (program.empty()) return false;
    QStringList args;
    for (const auto& a : arguments) args << QString::fromStdString(a);
    return QProcess::startDetached(QString::fromStdString(program.string()), args);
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

// The folder must be a real directory of this user that nobody else can enter.
bool SafeRuntimeDir(const std::string& dir, bool create) {
  if (create) ::mkdir(dir.c_str(), 0700);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return !create || (st.st_mode & 0777) == 0700;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class LinuxInstanceGuard final : public InstanceGuard {
 public:
  explicit LinuxInstanceGuard(const std::filesystem::path& program_path) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string_view> xdgView;
    if (xdg) xdgView = xdg;
    paths_ = logic::LinuxInstancePaths(program_path.string(), xdgView, ::getuid());
    if (paths_) {
      bool ownFolder = !(xdg && xdg[0] == '/');
      if (!SafeRuntimeDir(paths_->dir, ownFolder)) paths_.reset();
    }
  }
  ~LinuxInstanceGuard() override {
    if (server_) server_->close();
    delete server_;
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  bool EnsureSingleInstance(bool showExisting, bool waitForPrevious, const std::string& deep_link) override {
    if (!paths_) return false;  // runs unguarded
    int fd = ::open(paths_->lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::uint32_t waited = 0;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lockFd_ = fd;  // held for the life of the process
        return false;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        ::close(fd);
        return false;
      }
      if (!logic::KeepWaitingForPrevious(waitForPrevious, waited)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(logic::kGuardRetryStepMs));
      waited += logic::kGuardRetryStepMs;
    }
    ::close(fd);
    if (!showExisting) return true;
    HandOver(deep_link);
    return true;
  }

  void Listen(HandOverSink sink) override {
    if (!paths_ || lockFd_ < 0 || server_) return;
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

 private:
  // Connects to the running instance (retrying while it starts), sends the
  // link frame when there is one, and closes: the closed connection asks the
  // instance to come forward.
  void HandOver(const std::string& deep_link) {
    std::optional<std::vector<std::uint8_t>> frame;
    if (!deep_link.empty()) frame = logic::EncodeLinkFrame(deep_link);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, paths_->socket_path.data(), paths_->socket_path.size());
    std::uint32_t searched = 0;
    for (;;) {
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return;
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        timeval tv{2, 0};  // a hung instance cannot hold this start
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (frame) WriteAll(s, frame->data(), frame->size());
        ::shutdown(s, SHUT_WR);
        ::close(s);
        return;
      }
      ::close(s);
      if (!logic::KeepSearchingForInstance(searched)) return;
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

  std::optional<logic::InstancePaths> paths_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
  HandOverSink sink_;
};

}  // namespace

std::unique_ptr<ProgramLocator> MakeLinuxProgramLocator() { return std::make_unique<LinuxProgramLocator>(); }
std::unique_ptr<ProcessLauncher> MakeLinuxProcessLauncher() { return std::make_unique<LinuxProcessLauncher>(); }
std::unique_ptr<DeviceEvents> MakeLinuxDeviceEvents() { return std::make_unique<LinuxDeviceEvents>(); }
std::unique_ptr<TimerService> MakeQtTimerService() { return std::make_unique<QtTimerService>(); }
std::unique_ptr<InstanceGuard> MakeLinuxInstanceGuard(const std::filesystem::path& program_path) {
  return std::make_unique<LinuxInstanceGuard>(program_path);
}

}  // namespace vexo::runner
