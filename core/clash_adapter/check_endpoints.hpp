#pragma once
// The public addresses the adapter's checks reach through a running tunnel:
// the connectivity checks that answer 204, the large test file of the
// connection test, the download-check targets and the domestic sites of
// the reach check. One table, replaceable as a whole, so that tests point
// every check at loopback peers.

#include <string>
#include <utility>
#include <vector>

namespace vexo::core::clash_adapter {

struct DomesticSites {
  std::string country;  // upper-case code
  std::vector<std::string> sites;
};

struct CheckEndpoints {
  // The default connectivity-check URL (an HTTP URL answering 204).
  std::string connectivity_url;
  // A second one, of another operator.
  std::string second_connectivity_url;
  // About 1 GB over HTTPS, for the connection test's download leg.
  std::string large_file_url;
  // Files much larger than 64 KiB, tried in this order: two over HTTP, one
  // over HTTPS.
  std::vector<std::string> download_targets;
  // Two sites each, in this order of countries.
  std::vector<DomesticSites> domestic;
};

// The built-in table.
CheckEndpoints default_check_endpoints();
// The table in use (a copy: a replacement does not change it under a
// running check).
CheckEndpoints check_endpoints();
// Replaces the table (tests); default_check_endpoints() restores it.
void set_check_endpoints(CheckEndpoints endpoints);

}  // namespace vexo::core::clash_adapter
