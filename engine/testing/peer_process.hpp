#pragma once
// For tests and benchmarks: the real programs they talk to (servers such as
// dante, v2ray, trojan, nginx, dnsmasq and `openssl s_server`, clients such
// as curl, and the built vexo_engine) run as child processes with their
// output in files of a scratch folder. A peer is waited for until its
// loopback port answers, and ends with its owner (SIGTERM, then SIGKILL).

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/testing/loopback.hpp"

extern char** environ;

namespace vexo::engine::test_support {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The user an unprivileged peer runs as; nullopt when this process is not
// root (the peer then runs as this user anyway) or there is no "nobody".
inline std::optional<std::pair<uid_t, gid_t>> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return std::pair{nobody->pw_uid, nobody->pw_gid};
}

// Whether the unprivileged user may enter `dir`, so every folder above it
// too. Asked of the kernel by a child that becomes that user, as a peer
// does: modes, owners and ACLs all count. Always true when this process is
// not root, as its peers then run as itself.
inline bool unprivileged_can_enter(const std::filesystem::path& dir) {
  const auto user = unprivileged_user();
  if (!user) return true;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls after fork: the test process has threads.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(user->second) == 0 && ::setuid(user->first) == 0;
    ::_exit(dropped && ::access(dir.c_str(), X_OK) == 0 ? 0 : 1);
  }
  if (pid < 0) return false;
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  return reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh folder (mode 0700, a name never used before) below VEXO_TEST_TMP,
// which CTest sets to the build tree, else below the system's temporary
// folder. Throws when none can be made: a test cannot go on without one.
inline std::filesystem::path make_scratch_dir(std::string_view prefix) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  const std::filesystem::path root = base != nullptr && *base != '\0' ? std::filesystem::path(base)
                                                                      : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed below " + root.string());
  return pattern;
}

// Where a scratch folder for another user goes. `TestTmpFirst` keeps it in
// the build tree when that user can reach it there; `SystemTmp` skips the
// build tree, for a socket's path (at most 107 bytes).
enum class SharedPlace { TestTmpFirst, SystemTmp };

// A fresh folder (mode 0755) that the unprivileged user can reach too, for
// what a program run as another user needs: the program itself, its
// configuration, served files, sockets. The build tree may lie below a
// folder only root may enter (a checkout in /root); the folder then goes
// below the system's temporary folder (TMPDIR), else /tmp or /var/tmp.
// Throws when that user can reach none of them.
inline std::filesystem::path make_shared_scratch_dir(std::string_view prefix,
                                                     SharedPlace place = SharedPlace::TestTmpFirst) {
  std::vector<std::filesystem::path> bases;
  const char* test_tmp = std::getenv("VEXO_TEST_TMP");
  if (place == SharedPlace::TestTmpFirst && test_tmp != nullptr && *test_tmp != '\0') bases.emplace_back(test_tmp);
  std::error_code ec;
  if (auto tmp = std::filesystem::temp_directory_path(ec); !ec) bases.push_back(tmp);
  bases.emplace_back("/tmp");
  bases.emplace_back("/var/tmp");
  std::string tried;
  for (const auto& base : bases) {
    std::filesystem::create_directories(base, ec);
    if (!unprivileged_can_enter(base)) {
      tried += (tried.empty() ? "" : ", ") + base.string();
      continue;
    }
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed below " + base.string());
    if (::chmod(pattern.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + pattern + " to other users");
    return pattern;
  }
  throw std::runtime_error("no temporary folder the unprivileged user may enter (tried " + tried + ")");
}

// Lets every user read what lies below `dir` now (the folder itself too):
// folders 0755, files 0644, or 0755 when their owner may run them. What a
// test writes or copies keeps the modes its umask and sources gave it.
inline void open_to_other_users(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const auto open_one = [](const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || fs::is_symlink(status)) return;
    const bool runnable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    const fs::perms mode = fs::is_directory(status) || runnable ? fs::perms(0755) : fs::perms(0644);
    fs::permissions(path, mode, fs::perm_options::replace, ec);
  };
  open_one(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    open_one(it->path());
  }
}

// Who must reach a scratch folder: this process only, or other users too
// (a peer run as nobody, a program run as another user).
enum class ScratchReach { Owner, OtherUsers };

// A scratch folder that is removed with its owner.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix, ScratchReach reach = ScratchReach::Owner)
      : path_(reach == ScratchReach::OtherUsers ? make_shared_scratch_dir(prefix) : make_scratch_dir(prefix)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes a file (a peer's configuration, say) and answers its path.
  std::filesystem::path write(std::string_view name, std::string_view text) const {
    const auto file = path_ / name;
    write_text(file, text);
    return file;
  }
  std::string read(std::string_view name) const { return read_text(path_ / name); }

 private:
  std::filesystem::path path_;
};

// An executable by absolute path, or by name in PATH and then in the
// system folders (servers such as danted and nginx live in sbin folders
// that a test's PATH may lack).
inline std::optional<std::string> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    if (::access(std::string(name).c_str(), X_OK) == 0) return std::string(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The program's path, or the reason to skip a test that needs it.
inline std::expected<std::string, std::string> require_program(std::string_view name, std::string_view package) {
  if (auto found = find_program(name)) return *found;
  return std::unexpected(std::string(name) + " is not installed (apt-get install " + std::string(package) + ")");
}

// How a peer is started. Files left empty go into the scratch folder as
// "<label>.log" (standard output and error together).
struct PeerOptions {
  std::filesystem::path out;
  std::filesystem::path err;  // empty: the same file as `out`
  std::filesystem::path cwd;  // empty: the scratch folder
  // The whole environment ("NAME=value"); nullopt keeps this process's.
  std::optional<std::vector<std::string>> env;
  // Log files the peer writes itself, shown in failure texts too.
  std::vector<std::filesystem::path> logs;
  // When this process is root, the peer runs as "nobody": its scratch
  // folder must be one that user reaches (ScratchReach::OtherUsers), and
  // what it reads or writes there its own (`hand_to_unprivileged`).
  bool unprivileged = false;
};

// Gives a folder and everything below it to the unprivileged user, so a
// peer started with `unprivileged` can read and write there (when it can
// reach the folder at all: see make_shared_scratch_dir).
inline void hand_to_unprivileged(const std::filesystem::path& dir) {
  const auto user = unprivileged_user();
  if (!user) return;
  (void)::lchown(dir.c_str(), user->first, user->second);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), user->first, user->second);
  }
}

// A child process: the peer program, in a process group of its own, with
// standard input from /dev/null and its output in files. It also ends when
// the thread that started it ends (PR_SET_PDEATHSIG), so a test process
// that is killed leaves no peer behind.
class PeerProcess {
 public:
  // `label` names the log file and the peer in failure texts; `dir` is the
  // scratch folder it runs in.
  PeerProcess(std::string label, std::filesystem::path dir) : label_(std::move(label)), dir_(std::move(dir)) {}
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  PeerProcess(PeerProcess&& other) noexcept { *this = std::move(other); }
  PeerProcess& operator=(PeerProcess&& other) noexcept {
    if (this != &other) {
      stop();
      label_ = std::move(other.label_);
      dir_ = std::move(other.dir_);
      out_ = std::move(other.out_);
      err_ = std::move(other.err_);
      logs_ = std::move(other.logs_);
      pid_ = std::exchange(other.pid_, -1);
      status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
  }
  ~PeerProcess() { stop(); }

  // Starts argv[0] (a path, as find_program answers) with the arguments.
  std::expected<void, std::string> start(const std::vector<std::string>& argv, const PeerOptions& options = {}) {
    stop();
    if (argv.empty()) return std::unexpected(label_ + ": no program to start");
    out_ = options.out.empty() ? dir_ / (label_ + ".log") : options.out;
    err_ = options.err.empty() ? out_ : options.err;
    logs_ = options.logs;
    status_.reset();
    const std::filesystem::path cwd = options.cwd.empty() ? dir_ : options.cwd;
    // Said here, or the peer fails on its own files with a puzzling text.
    if (options.unprivileged && !unprivileged_can_enter(dir_)) {
      return std::unexpected(label_ + ": the unprivileged user cannot enter " + dir_.string() +
                             " (a folder above it is closed to other users; use a shared scratch folder)");
    }

    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls are allowed in a threaded process.
    const int out_fd = open_log(out_);
    const int err_fd = err_ == out_ ? out_fd : open_log(err_);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2] = {-1, -1};
    if (out_fd < 0 || err_fd < 0 || null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
      const std::string why = label_ + ": cannot open its log files in " + dir_.string() + ": " + std::strerror(errno);
      for (int fd : {out_fd, err_ == out_ ? -1 : err_fd, null_fd, report[0], report[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return std::unexpected(why);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (options.env) {
      for (const auto& e : *options.env) env.push_back(const_cast<char*>(e.c_str()));
      env.push_back(nullptr);
    }
    char* const* envp = options.env ? env.data() : environ;
    const std::optional<std::pair<uid_t, gid_t>> user = options.unprivileged ? unprivileged_user() : std::nullopt;
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      // Signals this process ignores or blocks must not stay so in the peer.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      ::dup2(null_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      int failed_step = 0;
      if (::chdir(cwd.c_str()) != 0) failed_step = 1;
      if (failed_step == 0 && user) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0) {
          failed_step = 2;
        }
      }
      if (failed_step == 0) ::execve(args[0], args.data(), envp);
      const int code[2] = {failed_step == 0 ? 3 : failed_step, errno};
      (void)!::write(report[1], code, sizeof code);
      ::_exit(127);
    }
    const int fork_errno = errno;
    ::close(report[1]);
    for (int fd : {out_fd, err_ == out_ ? -1 : err_fd, null_fd}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid < 0) {
      ::close(report[0]);
      return std::unexpected(label_ + ": fork failed: " + std::strerror(fork_errno));
    }
    pid_ = pid;
    // The report pipe closes on a successful exec; otherwise it says why not.
    int code[2] = {0, 0};
    ssize_t got = 0;
    do {
      got = ::read(report[0], code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
      static constexpr const char* kSteps[] = {"", "cannot enter its folder", "cannot drop to nobody",
                                               "cannot execute"};
      const std::string why = label_ + ": " + kSteps[code[0]] + " " + argv[0] + ": " + std::strerror(code[1]);
      stop();
      return std::unexpected(why);
    }
    return {};
  }

  // start, then wait_tcp.
  std::expected<void, std::string> start_listening(const std::vector<std::string>& argv, std::uint16_t port,
                                                   const PeerOptions& options = {},
                                                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (auto started = start(argv, options); !started) return started;
    return wait_tcp(port, limit);
  }

  // Waits until `ready` holds, failing when the peer ends first or `limit`
  // passes; `what` completes "did not ..." in the failure text.
  std::expected<void, std::string> wait_until(const std::function<bool()>& ready, std::string_view what,
                                              std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (pid_ <= 0 && !status_) return std::unexpected(label_ + " was not started");
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ready()) return {};
      if (auto status = exited()) {
        return std::unexpected(label_ + " ended (" + describe_status(*status) + ") before it did " + std::string(what) +
                               ":\n" + log_tail());
      }
      if (std::chrono::steady_clock::now() > end) {
        return std::unexpected(label_ + " did not " + std::string(what) + " within " + std::to_string(limit.count()) +
                               " ms:\n" + log_tail());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Until a TCP connection to 127.0.0.1:port is accepted.
  std::expected<void, std::string> wait_tcp(std::uint16_t port,
                                            std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_until([port] { return port_accepts(port); }, "accept on 127.0.0.1:" + std::to_string(port), limit);
  }

  // Until a UDP socket is bound to 127.0.0.1:port (or to every address).
  std::expected<void, std::string> wait_udp(std::uint16_t port,
                                            std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_until([port] { return udp_port_bound(port); }, "bind UDP 127.0.0.1:" + std::to_string(port), limit);
  }

  // The wait status once the peer has ended (it stays a zombie until stop,
  // so its process group cannot be reused meanwhile); nullopt while it runs.
  std::optional<int> exited() {
    if (status_ || pid_ <= 0) return status_;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      status_ = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : (info.si_status & 0x7f);
    }
    return status_;
  }

  // Waits (at most `limit`) for the peer to end by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited() && pid_ > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exited();
  }

  bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // SIGTERM to the peer's process group, SIGKILL to what is left after
  // `grace`, and the peer is reaped. Nothing when it never started.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (pid_ <= 0) return;
    if (!exited()) {
      ::kill(-pid_, SIGTERM);
      wait_exit(grace);
    }
    // Children the peer started (dante's) go with it.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (!status_) status_ = status;
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && !exited(); }
  const std::string& label() const { return label_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& out_path() const { return out_; }
  const std::filesystem::path& err_path() const { return err_; }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

  // The end of each of its log files, for a failure text.
  std::string log_tail(std::size_t bytes = 3000) const {
    std::vector<std::filesystem::path> files{out_};
    if (err_ != out_) files.push_back(err_);
    files.insert(files.end(), logs_.begin(), logs_.end());
    std::string text;
    for (const auto& file : files) {
      std::string content = read_text(file);
      if (content.size() > bytes) content = "..." + content.substr(content.size() - bytes);
      text += "--- " + file.filename().string() + " ---\n" + (content.empty() ? "(empty)\n" : content);
      if (!content.empty() && content.back() != '\n') text += '\n';
    }
    return text;
  }

  static std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
  }

 private:
  static int open_log(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }

  std::string label_;
  std::filesystem::path dir_;
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::vector<std::filesystem::path> logs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int exit_code = -1;  // -1: did not end normally (a signal, or killed after the limit)
  std::string out;
  std::string err;
};

// Runs a tool to its end (at most `limit`, then it is killed) with its
// standard output and error in files of `dir` and answers both.
inline RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                             std::chrono::milliseconds limit = std::chrono::seconds(30), PeerOptions options = {}) {
  static std::atomic<int> counter{0};
  const std::string name = "run" + std::to_string(++counter);
  if (options.out.empty()) options.out = dir / (name + ".out");
  if (options.err.empty()) options.err = dir / (name + ".err");
  PeerProcess tool(name, dir);
  RunResult result;
  if (auto started = tool.start(argv, options); !started) {
    result.err = started.error();
    return result;
  }
  const auto status = tool.wait_exit(limit);
  tool.stop();
  if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  result.out = tool.out();
  result.err = tool.err();
  return result;
}

// CPU seconds (user + system, all threads) the process has used so far.
inline double cpu_seconds(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Certificates made with the openssl tool in a folder: a CA (ca.pem,
// ca.key) and a server certificate it signed (c.pem, key k.pem, request
// s.csr) for "localhost" and 127.0.0.1, P-256, valid for two days.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path ca_key;
  std::filesystem::path request;
};

inline std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir) {
  auto openssl = require_program("openssl", "openssl");
  if (!openssl) return std::unexpected(openssl.error());
  const TestCertificates made{dir / "ca.pem", dir / "c.pem", dir / "k.pem", dir / "ca.key", dir / "s.csr"};
  const auto ext = dir / "ext.cnf";
  write_text(ext,
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      {*openssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       made.ca_key,
       "-out",
       made.ca,
       "-days",
       "2",
       "-subj",
       "/CN=Vexo Test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {*openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key,
       "-out", made.request, "-subj", "/CN=localhost"},
      {*openssl, "x509", "-req", "-in", made.request, "-CA", made.ca, "-CAkey", made.ca_key, "-CAcreateserial", "-out",
       made.cert, "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    const RunResult run = run_program(step, dir);
    if (run.exit_code != 0) return std::unexpected("openssl could not make the test certificates: " + run.err);
  }
  return made;
}

// `made` with its server certificate replaced by `dir`/`file`: the same key
// certified by the same CA for `subject_alt_name` only ("DNS:other.test"),
// for tests of a certificate that names another server.
inline std::expected<TestCertificates, std::string> reissue_test_certificate(const TestCertificates& made,
                                                                             const std::filesystem::path& dir,
                                                                             std::string_view file,
                                                                             std::string_view subject_alt_name) {
  auto openssl = require_program("openssl", "openssl");
  if (!openssl) return std::unexpected(openssl.error());
  TestCertificates out = made;
  out.cert = dir / file;
  const auto ext = dir / (std::string(file) + ".cnf");
  write_text(ext, "subjectAltName=" + std::string(subject_alt_name) + "\n");
  const RunResult run = run_program({*openssl, "x509", "-req", "-in", made.request, "-CA", made.ca, "-CAkey",
                                     made.ca_key, "-CAcreateserial", "-out", out.cert, "-days", "2", "-extfile", ext},
                                    dir);
  if (run.exit_code != 0) return std::unexpected("openssl could not make the test certificate: " + run.err);
  return out;
}

}  // namespace vexo::engine::test_support
