#pragma once
// Where a provider's content comes from: a local file, or an HTTP address
// whose answer is kept in a cache file. A vehicle only reads; the Fetcher
// decides what is new and writes the cache.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/app/router/services.hpp"
#include "engine/services/http/http_client.hpp"
#include "engine/session/io_error.hpp"
#include "engine/stream/connector.hpp"

namespace vexo::engine::provider {

using router::VehicleType;
using session::IoError;
using session::IoResult;

// Largest content a provider takes in, from a file or a download.
inline constexpr std::size_t kMaxProviderContent = 64 * 1024 * 1024;
// How long a download may go without a byte before it is given up.
inline constexpr std::chrono::seconds kDefaultReadInactivity{30};

class ProviderVehicle {
 public:
  virtual ~ProviderVehicle() = default;
  // The whole current content.
  virtual boost::asio::awaitable<IoResult<std::string>> read() = 0;
  // The source file, or the cache file.
  virtual const std::filesystem::path& path() const = 0;
  virtual VehicleType kind() const = 0;
};

using ProviderVehiclePtr = std::shared_ptr<ProviderVehicle>;

class FileVehicle final : public ProviderVehicle {
 public:
  explicit FileVehicle(std::filesystem::path path) : path_(std::move(path)) {}
  boost::asio::awaitable<IoResult<std::string>> read() override;
  const std::filesystem::path& path() const override { return path_; }
  VehicleType kind() const override { return VehicleType::File; }

 private:
  std::filesystem::path path_;
};

// Every fetch goes DIRECT, one GET without redirects. Only a 2xx answer is
// content: an error page must never stand in for a rule list.
class HttpVehicle final : public ProviderVehicle {
 public:
  HttpVehicle(std::string url, std::filesystem::path path, http::EngineHTTPClientPtr client,
              std::chrono::nanoseconds inactivity = kDefaultReadInactivity)
      : url_(std::move(url)), path_(std::move(path)), client_(std::move(client)), inactivity_(inactivity) {}
  boost::asio::awaitable<IoResult<std::string>> read() override;
  const std::filesystem::path& path() const override { return path_; }
  VehicleType kind() const override { return VehicleType::Http; }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::filesystem::path path_;
  http::EngineHTTPClientPtr client_;
  std::chrono::nanoseconds inactivity_;
};

// The vehicle of an HTTP provider: `path` joined to `working_dir` when one
// is given. Fails only when the download client cannot be made.
IoResult<std::shared_ptr<HttpVehicle>> build_provider_http_client(
    std::string url, const std::string& path, const std::optional<std::filesystem::path>& working_dir,
    stream::ResolverPtr resolver);

}  // namespace vexo::engine::provider
