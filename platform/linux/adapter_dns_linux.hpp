#pragma once
// The adapter name servers on Linux (see AdapterDns): systemd-resolved's
// per-link DNS over D-Bus where resolved runs, else resolvconf, else only
// a record in this process. Every place it reaches is replaceable, so that
// tests use a private bus and their own files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/route_table.hpp"

namespace vexo::platform {

struct LinuxAdapterDnsSetup {
  // The D-Bus address systemd-resolved is looked for on.
  std::string system_bus;
  // The resolvconf program; empty: looked up on PATH. A path that is not
  // an executable means there is none.
  std::filesystem::path resolvconf;
  // What this program set, for the revert after a crash; empty: no ledger.
  std::filesystem::path ledger;
};

// The system bus, resolvconf looked up, the ledger in the private runtime
// folder.
LinuxAdapterDnsSetup default_linux_adapter_dns_setup();
std::shared_ptr<AdapterDns> make_linux_adapter_dns(LinuxAdapterDnsSetup setup);

// The record resolvconf keeps an adapter's servers under. Debian's
// interface order puts "tun*" records right after the loopback ones, so the
// TUN's servers head the generated list.
std::string resolvconf_record(std::string_view interface_name);

}  // namespace vexo::platform
