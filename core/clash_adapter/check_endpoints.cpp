#include "core/clash_adapter/check_endpoints.hpp"

#include <mutex>

#include "core/auto_group/auto_yaml.hpp"

namespace vexo::core::clash_adapter {

namespace {

std::mutex g_mutex;

CheckEndpoints& table() {
  static CheckEndpoints endpoints = default_check_endpoints();
  return endpoints;
}

}  // namespace

CheckEndpoints default_check_endpoints() {
  CheckEndpoints out;
  // Shared with the automatic group, so both measure against the same host.
  out.connectivity_url = std::string(auto_group::kAutoGroupTestUrl);
  out.second_connectivity_url = "http://cp.cloudflare.com/generate_204";
  out.large_file_url = "https://proof.ovh.net/files/1Gb.dat";
  out.download_targets = {
      "http://cachefly.cachefly.net/1mb.test",
      "http://speedtest.tele2.net/100MB.zip",
      "https://proof.ovh.net/files/1Mb.dat",
  };
  // Bare host names, as the settings show them; the reach check makes URLs of them.
  out.domestic = {
      {"RU", {"ya.ru", "vk.com"}},
      {"BY", {"onliner.by", "belta.by"}},
      {"KZ", {"kaspi.kz", "egov.kz"}},
      {"UZ", {"kun.uz", "my.gov.uz"}},
      {"TM", {"turkmenportal.com", "orient.tm"}},
      {"IR", {"www.aparat.com", "www.digikala.com"}},
      {"CN", {"www.baidu.com", "www.qq.com"}},
  };
  return out;
}

CheckEndpoints check_endpoints() {
  std::lock_guard lock(g_mutex);
  return table();
}

void set_check_endpoints(CheckEndpoints endpoints) {
  std::lock_guard lock(g_mutex);
  table() = std::move(endpoints);
}

}  // namespace vexo::core::clash_adapter
