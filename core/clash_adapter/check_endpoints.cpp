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
  out.large_file_url = "https://speed.cloudflare.com/__down?bytes=1000000000";
  out.download_targets = {
      "http://speedtest.tele2.net/10MB.zip",
      "http://ipv4.download.thinkbroadband.com/10MB.zip",
      "https://proof.ovh.net/files/10Mb.dat",
  };
  out.domestic = {
      {"RU", {"https://ya.ru/", "https://vk.com/"}},
      {"BY", {"https://onliner.by/", "https://belta.by/"}},
      {"KZ", {"https://kaspi.kz/", "https://egov.kz/"}},
      {"UZ", {"https://kun.uz/", "https://my.gov.uz/"}},
      {"TM", {"https://turkmenportal.com/", "https://orient.tm/"}},
      {"IR", {"https://www.aparat.com/", "https://www.digikala.com/"}},
      {"CN", {"https://www.baidu.com/", "https://www.qq.com/"}},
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
