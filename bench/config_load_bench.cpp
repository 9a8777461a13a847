// Load time of a large engine configuration: 5,000 proxies of the common
// kinds, groups over all of them and a rule list. Loading it is on the
// path of every connect and reload, so it has to stay well under a second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "engine/config/config.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/load.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/schema/outbound_definition.hpp"
#include "engine/schema/yaml_value.hpp"

namespace {

using namespace vexo::engine::config;

constexpr int kProxies = 5000;

std::string make_config() {
  std::string y;
  y.reserve(4u << 20);
  y += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
  y += "external-controller: 127.0.0.1:9090\nsecret: bench-secret\n";
  y += "dns:\n  enable: true\n  nameserver: [1.1.1.1, 8.8.8.8]\n";
  y += "tls-defaults: &tls {tls: true, skip-cert-verify: false, udp: true}\n";
  y += "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    switch (i % 3) {
      case 0:
        y += fmt::format(
            "  - {{name: ss-{0}, type: ss, server: ss{0}.example.net, port: {1}, cipher: aes-256-gcm, "
            "password: \"pw-{0}-secret\", udp: true}}\n",
            i, 10000 + i % 50000);
        break;
      case 1:
        y += fmt::format(
            "  - name: trojan-{0}\n    type: trojan\n    server: tr{0}.example.net\n    port: 443\n"
            "    password: tr-{0}-secret\n    sni: tr{0}.example.net\n    alpn: [h2, http/1.1]\n"
            "    network: ws\n    ws-opts:\n      path: /ws/{0}\n      headers: {{Host: tr{0}.example.net}}\n"
            "    <<: *tls\n",
            i);
        break;
      default:
        y += fmt::format(
            "  - {{name: vmess-{0}, type: vmess, server: vm{0}.example.net, port: 8443, "
            "uuid: 00000000-0000-4000-8000-{0:012d}, alterId: 0, cipher: auto, tls: true, "
            "servername: vm{0}.example.net, network: grpc, grpc-opts: {{grpc-service-name: svc{0}}}}}\n",
            i);
        break;
    }
  }
  y += "proxy-groups:\n  - name: all\n    type: select\n    proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    const char* kind = i % 3 == 0 ? "ss" : i % 3 == 1 ? "trojan" : "vmess";
    y += fmt::format("      - {}-{}\n", kind, i);
  }
  y += "rules:\n";
  for (int i = 0; i < 2000; ++i) y += fmt::format("  - DOMAIN-SUFFIX,site{}.example.org,all\n", i);
  y += "  - MATCH,DIRECT\n";
  return y;
}

const std::string& config_text() {
  static const std::string text = make_config();
  return text;
}

void BM_ParseYamlValue(benchmark::State& state) {
  const std::string& text = config_text();
  for (auto _ : state) {
    auto value = parse_yaml(text);
    if (!value) {
      state.SkipWithError(format_read_error(value.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(value->entries().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseConfigYaml(benchmark::State& state) {
  const std::string& text = config_text();
  for (auto _ : state) {
    auto config = parse_config_yaml(text);
    if (!config) {
      state.SkipWithError(config.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(config->proxies->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The whole load as start-up does it: the document, Config, the general
// settings and every proxy definition read into its record.
void BM_LoadConfigAndProxies(benchmark::State& state) {
  vexo::engine::lib::register_protocols();
  const std::string& text = config_text();
  for (auto _ : state) {
    auto config = parse_config_yaml(text);
    if (!config) {
      state.SkipWithError(config.error().display().c_str());
      return;
    }
    std::size_t proxies = 0;
    for (const auto& entry : *config->proxies) {
      auto proxy = vexo::engine::schema::parse_outbound_proxy(entry);
      if (!proxy) {
        state.SkipWithError(proxy.error().display().c_str());
        return;
      }
      ++proxies;
    }
    auto internal = load_config(std::move(*config));
    if (!internal) {
      state.SkipWithError(internal.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(proxies);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseYamlValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseConfigYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadConfigAndProxies)->Unit(benchmark::kMillisecond);

}  // namespace
