#pragma once
// Opens web links in the user's browser; only http and https are allowed, so
// a link from outside can never start a program or open a local file. The
// one exception is a Telegram proxy link in the canonical form the core
// rebuilds from checked values, handed to the messenger.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::uikit {

// Accepts "http://host..." and "https://host..." (scheme in any case) with a
// non-empty host and no spaces or control characters; the reason otherwise.
std::expected<void, std::string> check_web_url(std::string_view url);

// Accepts only "tg://proxy?server=S&port=P&secret=X" and
// "tg://socks?server=S&port=P" with optional "&user=U" and "&pass=W", in
// that order, every value non-empty and percent-encoded (letters, digits,
// "-._~" and "%XX"), the port 1-65535 without a leading zero.
std::expected<void, std::string> check_telegram_proxy_url(std::string_view url);

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // Refuses anything both check_web_url and check_telegram_proxy_url
  // refuse, before launching.
  std::expected<void, std::string> open(std::string_view url);

 protected:
  virtual std::expected<void, std::string> launch(const std::string& url) = 0;
};

// QDesktopServices::openUrl; needs a QGuiApplication.
class LinuxUrlLauncher final : public UrlLauncher {
 protected:
  std::expected<void, std::string> launch(const std::string& url) override;
};

// Records what it was asked to open.
class FakeUrlLauncher final : public UrlLauncher {
 public:
  std::vector<std::string> opened;
  bool fail = false;

 protected:
  std::expected<void, std::string> launch(const std::string& url) override;
};

}  // namespace vexo::uikit
