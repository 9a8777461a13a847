/*
 * Sets, reports and takes back the DNS servers of network adapters through systemd-resolved,
 * resolvconf or, with neither, in memory alone. set_servers chooses a backend when it first sees
 * an interface, keeps it in that interface's Link and passes both address families to apply. What
 * went to an outside backend is also noted in a ledger file, from which revert_left_over in a
 * later process can undo what a dead one left. One mutex guards the links, the ledger edits and
 * the resolvconf search; the private helpers expect it to be held.
 */
#include "platform/linux/adapter_dns_linux.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "platform/files.hpp"
#include "platform/linux/dbus_client.hpp"
#include "platform/unique_fd.hpp"
#include "platform/user_folders.hpp"

extern char** environ;

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;
constexpr log::Logger kLog("vexo_platform::dns");

constexpr std::string_view kResolved = "org.freedesktop.resolve1";
constexpr std::string_view kResolvedPath = "/org/freedesktop/resolve1";
constexpr std::string_view kResolvedManager = "org.freedesktop.resolve1.Manager";

// Where the servers of a link go. InProcess never reaches the ledger, as nothing of it outlives
// the process.
enum class Backend { Resolved, Resolvconf, InProcess };

// These words are the third field of a ledger line; parse_entry compares with the same spellings,
// so both must change together.
std::string_view backend_word(Backend backend) {
  switch (backend) {
    case Backend::Resolved:
      return "resolved";
    case Backend::Resolvconf:
      return "resolvconf";
    case Backend::InProcess:
      break;
  }
  return "in-process";
}

// Gives nullopt when no interface has this index now, which is how undo notices that an adapter is
// gone.
std::optional<std::string> interface_name(std::uint32_t ifindex) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(ifindex, name) == nullptr) return std::nullopt;
  return std::string(name);
}

std::string ip_text(const IpBytes& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), text, sizeof text);
  return text;
}

// This boot's id: ledger lines of another boot describe state that went
// with it (resolved's links and resolvconf's records live in /run).
std::string boot_id() {
  auto text = read_regular_text("/proc/sys/kernel/random/boot_id", 256, FileLinks::Follow);
  if (!text) return "unknown";
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // An empty id would shift the blank-separated fields of a ledger line, and the pid would be read
  // as the boot.
  return id.empty() ? "unknown" : id;
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means that it exists
// but may not be signalled, so it counts as alive.
bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool executable(const fs::path& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// One ledger line: "<boot> <pid> <backend> <ifindex> <name>", the name
// being the interface's (resolved) or the record's (resolvconf).
struct Entry {
  std::string boot;
  long pid = 0;
  Backend backend = Backend::InProcess;
  std::uint32_t ifindex = 0;
  std::string name;
};

// Reads five blank-separated fields: "b1 4242 resolved 7 wg0" gives boot b1, pid 4242, index 7 and
// name wg0. A short line, a bad number or another backend word gives nullopt.
std::optional<Entry> parse_entry(const std::string& line) {
  std::istringstream in(line);
  Entry entry;
  std::string backend;
  if (!(in >> entry.boot >> entry.pid >> backend >> entry.ifindex >> entry.name)) return std::nullopt;
  if (backend == "resolved") entry.backend = Backend::Resolved;
  else if (backend == "resolvconf") entry.backend = Backend::Resolvconf;
  else return std::nullopt;
  return entry;
}

// The inverse of parse_entry. It relies on fields without blanks, which holds for Linux interface
// names and the records made from them.
std::string entry_line(const Entry& entry) {
  return entry.boot + " " + std::to_string(entry.pid) + " " + std::string(backend_word(entry.backend)) + " " +
         std::to_string(entry.ifindex) + " " + entry.name + "\n";
}

// A D-Bus error is told by name and not by errno, so the code is EIO and the text carries the
// detail.
SocketError call_error(std::string what, const dbus::CallError& error) {
  return SocketError{what + ": " + error.text(), EIO};
}

// Runs `program` with `input` on its standard input; its output is the
// error's text when it fails. The input goes through a memory file: a
// program that exits without reading cannot stall or signal us.
std::expected<void, SocketError> run_program(const fs::path& program, const std::vector<std::string>& arguments,
                                             std::string_view input) {
  std::string line = program.string();
  for (const auto& a : arguments) line += " " + a;
  UniqueFd in(::memfd_create("vexo-dns-input", MFD_CLOEXEC));
  if (!in.valid()) return std::unexpected(SocketError{line + ": memfd: " + std::strerror(errno), errno});
  // The child shares this file's offset, so it is set back to the start after the write; otherwise
  // the child would meet the end of the file at once.
  if (!input.empty() && ::write(in.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    return std::unexpected(SocketError{line + ": write input: " + std::strerror(errno), errno});
  }
  ::lseek(in.get(), 0, SEEK_SET);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected(SocketError{line + ": pipe: " + std::strerror(errno), errno});
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  // Standard output and standard error share one pipe, so the error text holds both in the order
  // they were written.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask of the calling thread; the empty one lets it receive signals
  // that this thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, which must not change from here until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The read loop ends only when every write end is closed, so the parent's own copy has to go
  // first.
  write_end.reset();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return std::unexpected(SocketError{line + ": " + std::strerror(rc), rc});
  std::string output;
  char buf[512];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reading goes on after the limit so that a talkative program never blocks on a full pipe. A
    // read adds up to 512 bytes, so at most 4095 + 512 = 4607 are kept.
    if (output.size() < 4096) output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    // With the program's output added this reads, for example, "/sbin/resolvconf -a tun.wg0.vexo
    // (exit 1): <output>".
    std::string how = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed";
    return std::unexpected(SocketError{line + " (" + how + ")" + (output.empty() ? "" : ": " + output), EIO});
  }
  return {};
}

class LinuxAdapterDns final : public AdapterDns {
 public:
  explicit LinuxAdapterDns(LinuxAdapterDnsSetup setup) : setup_(std::move(setup)), boot_(boot_id()) {}

  std::expected<void, SocketError> set_servers(std::uint32_t ifindex, bool v6, std::vector<IpBytes> servers) override {
    std::lock_guard lock(mutex_);
    auto it = links_.find(ifindex);
    if (it == links_.end()) {
      // Clearing an interface that was never set succeeds without choosing a backend.
      if (servers.empty()) return {};
      auto made = new_link(ifindex);
      if (!made) return std::unexpected(made.error());
      it = links_.emplace(ifindex, std::move(*made)).first;
    }
    Link& link = it->second;
    // Kept so that after a failed apply servers() answers as it did before the call.
    Link before = link;
    (v6 ? link.v6 : link.v4) = std::move(servers);
    if (link.v4.empty() && link.v6.empty()) return revert_locked(ifindex);
    auto applied = apply(ifindex, link);
    if (!applied) {
      // A stored link has at least one server, so two empty lists mean that this call made it.
      // Once it is erased, the next call chooses a backend afresh.
      if (before.v4.empty() && before.v6.empty()) links_.erase(it);
      else link = std::move(before);
      return applied;
    }
    // Noted once per link, after the servers were applied. Later changes need no new line, because
    // undoing takes back all servers of the link.
    if (!link.in_ledger && link.backend != Backend::InProcess) {
      link.in_ledger = true;
      Entry entry{boot_, static_cast<long>(::getpid()), link.backend, ifindex,
                  link.backend == Backend::Resolvconf ? link.record : link.name};
      change_ledger([&](std::vector<Entry>& entries) { entries.push_back(entry); });
    }
    return {};
  }

  // Answers from memory what was last set through this object; the backend is not asked.
  std::vector<IpBytes> servers(std::uint32_t ifindex, bool v6) const override {
    std::lock_guard lock(mutex_);
    auto it = links_.find(ifindex);
    if (it == links_.end()) return {};
    return v6 ? it->second.v6 : it->second.v4;
  }

  std::expected<void, SocketError> revert(std::uint32_t ifindex) override {
    std::lock_guard lock(mutex_);
    return revert_locked(ifindex);
  }

  void revert_left_over() override {
    std::lock_guard lock(mutex_);
    if (setup_.ledger.empty()) return;
    const long self = static_cast<long>(::getpid());
    change_ledger([&](std::vector<Entry>& entries) {
      std::vector<Entry> kept;
      for (auto& entry : entries) {
        // Dropped without an undo: after a reboot the same index or name may belong to something
        // else.
        if (entry.boot != boot_) continue;
        // Lines of a running process stay, so that two instances do not take back each other's
        // servers.
        if (entry.pid == self || process_alive(entry.pid)) {
          kept.push_back(std::move(entry));
          continue;
        }
        auto undone = undo(entry);
        if (undone) {
          kLog.info("took back the DNS servers an earlier run left on {} ({})", entry.name,
                    backend_word(entry.backend));
        } else {
          kLog.warn("could not take back the DNS servers an earlier run left on {}: {}", entry.name,
                    undone.error().text);
        }
      }
      entries = std::move(kept);
    });
  }

 private:
  // What is known of one interface. The backend is chosen once, so later changes and the revert go
  // to the same place even if another backend appears meanwhile.
  struct Link {
    Backend backend = Backend::InProcess;
    std::string name;
    std::string record;
    std::vector<IpBytes> v4, v6;
    // Tells revert_locked whether there is a ledger line to remove.
    bool in_ledger = false;
  };

  std::expected<Link, SocketError> new_link(std::uint32_t ifindex) {
    Link link;
    auto name = interface_name(ifindex);
    // An index without an interface is shown as, for example, "#7".
    link.name = name.value_or("#" + std::to_string(ifindex));
    link.record = resolvconf_record(link.name);
    link.backend = choose();
    // The outside backends and their ledger lines need a real name; the in-process one can do
    // without.
    if (link.backend != Backend::InProcess && !name) {
      return std::unexpected(SocketError{"interface " + std::to_string(ifindex) + " not found", ENODEV});
    }
    switch (link.backend) {
      case Backend::Resolved:
        kLog.info("DNS servers of {} go to systemd-resolved", link.name);
        break;
      case Backend::Resolvconf:
        kLog.info("DNS servers of {} go to resolvconf ({}) as {}", link.name, resolvconf_->string(), link.record);
        break;
      case Backend::InProcess:
        kLog.warn(
            "neither systemd-resolved nor resolvconf is here: the DNS servers of {} are kept in this process only",
            link.name);
        break;
    }
    return link;
  }

  // Resolved when it holds its name on the bus now; a bus that cannot be
  // reached has no resolved on it.
  Backend choose() {
    if (auto bus = dbus::Connection::open(setup_.system_bus)) {
      // NameHasOwner only asks and does not start the service. A failed call or an answer without
      // a boolean counts as no.
      auto owned = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             "s", dbus::Body().string(kResolved));
      if (owned && owned->first_boolean().value_or(false)) return Backend::Resolved;
    } else {
      kLog.debug("no system bus: {}", bus.error().text);
    }
    if (resolvconf()) return Backend::Resolvconf;
    return Backend::InProcess;
  }

  // Searches once and keeps the answer, also when nothing was found. apply uses resolvconf_
  // without a check, which holds because choose returns Resolvconf only after a successful search.
  const std::optional<fs::path>& resolvconf() {
    if (resolvconf_searched_) return resolvconf_;
    resolvconf_searched_ = true;
    if (!setup_.resolvconf.empty()) {
      if (executable(setup_.resolvconf)) resolvconf_ = setup_.resolvconf;
      return resolvconf_;
    }
    // PATH alone, as a shell would look: a run given a narrow PATH (a test's
    // engine) keeps off the machine's resolvconf.
    const char* path = std::getenv("PATH");
    // The fallback is for an unset PATH; one that is set but empty leaves no folder to search.
    std::string_view rest(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<fs::path> folders;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      // Empty parts are skipped: "/usr/sbin::/bin" gives /usr/sbin and /bin.
      if (auto folder = rest.substr(0, colon); !folder.empty()) folders.emplace_back(folder);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    for (const auto& folder : folders) {
      if (executable(folder / "resolvconf")) {
        resolvconf_ = folder / "resolvconf";
        break;
      }
    }
    return resolvconf_;
  }

  // Opens a new connection for the operation at hand, so none has to survive a restart of the bus.
  std::expected<dbus::Connection, SocketError> bus() {
    auto bus = dbus::Connection::open(setup_.system_bus);
    if (!bus) return std::unexpected(SocketError{"systemd-resolved: " + bus.error().text, bus.error().code});
    return bus;
  }

  // Hands over the whole state of the link. Both backends replace what they held for it, so
  // sending one family alone would drop the other.
  std::expected<void, SocketError> apply(std::uint32_t ifindex, const Link& link) {
    if (link.backend == Backend::InProcess) return {};
    if (link.backend == Backend::Resolvconf) {
      std::string input;
      for (const auto* list : {&link.v4, &link.v6}) {
        for (const auto& ip : *list) input += "nameserver " + ip_text(ip) + "\n";
      }
      return run_program(*resolvconf_, {"-a", link.record}, input);
    }
    auto connection = bus();
    if (!connection) return std::unexpected(connection.error());
    dbus::Body servers;
    servers.i32(static_cast<std::int32_t>(ifindex)).open_array(8);
    for (const auto* list : {&link.v4, &link.v6}) {
      for (const auto& ip : *list) {
        servers.open_struct().i32(ip.v6 ? AF_INET6 : AF_INET).bytes(ip.bytes.data(), ip.v6 ? 16 : 4);
      }
    }
    servers.close_array();
    auto set = connection->call(kResolved, kResolvedPath, kResolvedManager, "SetLinkDNS", "ia(iay)", servers);
    if (!set) return std::unexpected(call_error("SetLinkDNS", set.error()));
    // "~.": every name is routed to this link's servers.
    dbus::Body domains;
    // The true marks the domain as one for routing only; with false it would be a search domain.
    domains.i32(static_cast<std::int32_t>(ifindex)).open_array(8).open_struct().string(".").boolean(true).close_array();
    auto routed = connection->call(kResolved, kResolvedPath, kResolvedManager, "SetLinkDomains", "ia(sb)", domains);
    if (!routed) return std::unexpected(call_error("SetLinkDomains", routed.error()));
    return {};
  }

  // Serves live links as well as ledger lines of dead processes, so it works from the entry alone
  // and looks at no Link.
  std::expected<void, SocketError> undo(const Entry& entry) {
    if (entry.backend == Backend::Resolvconf) {
      // The call also fills resolvconf_, which the next line uses; in a new process nothing may
      // have searched for it yet.
      if (!resolvconf()) return std::unexpected(SocketError{"resolvconf is gone", ENOENT});
      return run_program(*resolvconf_, {"-d", entry.name}, "");
    }
    // The index may have gone to another link since; only the same name is
    // the adapter the servers were set on.
    if (interface_name(entry.ifindex) != entry.name) return {};
    auto connection = bus();
    // Without a bus, resolved is not running and kept nothing.
    if (!connection) return {};
    auto reverted = connection->call(kResolved, kResolvedPath, kResolvedManager, "RevertLink", "i",
                                     dbus::Body().i32(static_cast<std::int32_t>(entry.ifindex)));
    if (!reverted) {
      // Resolved forgot the link with its servers when it went.
      if (reverted.error().name == "org.freedesktop.resolve1.NoSuchLink") return {};
      return std::unexpected(call_error("RevertLink", reverted.error()));
    }
    return {};
  }

  // Both callers already hold mutex_, which the same thread cannot lock again; hence this separate
  // function without a lock.
  std::expected<void, SocketError> revert_locked(std::uint32_t ifindex) {
    auto it = links_.find(ifindex);
    // Nothing is set here, so reverting twice is no error.
    if (it == links_.end()) return {};
    Link link = std::move(it->second);
    links_.erase(it);
    if (link.backend == Backend::InProcess) return {};
    Entry entry{boot_, static_cast<long>(::getpid()), link.backend, ifindex,
                link.backend == Backend::Resolvconf ? link.record : link.name};
    auto undone = undo(entry);
    if (link.in_ledger) {
      change_ledger([&](std::vector<Entry>& entries) {
        std::erase_if(entries, [&](const Entry& e) {
          // The pid and the boot keep lines of other processes out of this.
          return e.pid == entry.pid && e.backend == entry.backend && e.ifindex == entry.ifindex && e.boot == entry.boot;
        });
      });
    }
    if (undone) kLog.info("took back the DNS servers of {} ({})", link.name, backend_word(link.backend));
    return undone;
  }

  // Reads the ledger, lets `change` edit the entries and stores the result. A missing file is an
  // empty list. Trouble with the file is only logged, so it does not fail the DNS call that led
  // here.
  template <class Change>
  void change_ledger(Change&& change) {
    if (setup_.ledger.empty()) return;
    std::vector<Entry> entries;
    auto text = read_regular_text(setup_.ledger, 1 << 20);
    if (text) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (auto entry = parse_entry(line)) entries.push_back(std::move(*entry));
        else kLog.warn("dropping an unreadable line of {}", setup_.ledger.string());
      }
    } else if (text.error().code != ENOENT) {
      kLog.warn("cannot read {}: {}", setup_.ledger.string(), regular_file_error_text(text.error().code));
    }
    change(entries);
    // The file exists only while there is something to take back.
    if (entries.empty()) {
      std::error_code ignored;
      fs::remove(setup_.ledger, ignored);
      return;
    }
    std::string out;
    for (const auto& entry : entries) out += entry_line(entry);
    // A process killed during the write leaves the old ledger or the new one, not half of one.
    if (auto written = replace_file_atomically(setup_.ledger, out); !written) {
      kLog.warn("cannot write {}: {}", setup_.ledger.string(), written.error().message());
    }
  }

  const LinuxAdapterDnsSetup setup_;
  const std::string boot_;
  mutable std::mutex mutex_;
  // Keyed by interface index.
  std::map<std::uint32_t, Link> links_;
  // Tells "not searched yet" from "searched and not found"; resolvconf_ is empty in both cases.
  bool resolvconf_searched_ = false;
  std::optional<fs::path> resolvconf_;
};

}  // namespace

// "tun0" becomes "tun0.vexo" and "wg0" becomes "tun.wg0.vexo". The record is also the key for the
// removal, so the same name must always give the same record.
std::string resolvconf_record(std::string_view interface_name) {
  std::string name(interface_name);
  return name.starts_with("tun") ? name + ".vexo" : "tun." + name + ".vexo";
}

// Without a runtime folder the ledger path stays empty, which turns the ledger off; setting and
// reverting within this process still work.
LinuxAdapterDnsSetup default_linux_adapter_dns_setup() {
  LinuxAdapterDnsSetup setup;
  setup.system_bus = dbus::system_bus_address();
  if (auto folder = private_runtime_folder()) {
    setup.ledger = *folder / "adapter_dns";
  } else {
    kLog.warn("no private runtime folder ({}): DNS servers a killed run set are not taken back at the next start",
              folder.error().message());
  }
  return setup;
}

std::shared_ptr<AdapterDns> make_linux_adapter_dns(LinuxAdapterDnsSetup setup) {
  return std::make_shared<LinuxAdapterDns>(std::move(setup));
}

std::shared_ptr<AdapterDns> make_platform_adapter_dns() {
  return make_linux_adapter_dns(default_linux_adapter_dns_setup());
}

}  // namespace vexo::platform
