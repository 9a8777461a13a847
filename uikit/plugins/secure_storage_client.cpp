/*
 * Turns an asynchronous method channel into blocking SecureStorage calls. Each public method packs
 * its arguments into a map and hands them to call(), which sends them and runs a local Qt event
 * loop until a callback settles the answer or the timer fires. Other events of the thread run
 * during that wait, so callers must expect reentrancy.
 */
#include "uikit/plugins/secure_storage_client.hpp"

#include <memory>

#include <QEventLoop>
#include <QTimer>

#include "uikit/method_channel.hpp"
#include "uikit/plugins/plugin_registrar.hpp"

namespace vexo::uikit {

namespace secure_storage_client_detail {

// What one call got back; the value only for "read".
using Answer = std::expected<Value, std::string>;

Answer call(BinaryMessenger& messenger, std::chrono::milliseconds limit, const std::string& method, Value args) {
  // Shared with the callbacks: a reply after the limit finds the wait gone.
  struct Wait {
    std::optional<Answer> answer;
    QEventLoop loop;
  };
  auto wait = std::make_shared<Wait>();
  std::weak_ptr<Wait> weak = wait;
  // The first outcome wins; one that comes later, or after call() has returned, is ignored. The
  // weak pointer keeps callbacks held by the other side from prolonging the life of the event
  // loop.
  auto settle = [weak](Answer a) {
    auto w = weak.lock();
    if (!w || w->answer) return;
    w->answer = std::move(a);
    w->loop.quit();
  };
  MethodResultCallbacks cb;
  cb.on_success = [settle](Value v) { settle(std::move(v)); };
  cb.on_error = [settle, method](std::string code, std::string message, Value) {
    // With method "read", code "storage" and no message this gives "secure storage read: storage";
    // a message is added after another colon.
    settle(std::unexpected("secure storage " + method + ": " + code + (message.empty() ? "" : ": " + message)));
  };
  cb.on_not_implemented = [settle, method] {
    settle(std::unexpected("secure storage " + method + ": not implemented"));
  };
  cb.on_no_handler = [settle, method] {
    settle(std::unexpected("secure storage " + method + ": no secure storage plugin"));
  };
  MethodChannel(messenger, std::string(kSecureStorageChannel)).invoke_method(method, std::move(args), std::move(cb));
  // The answer may already have come inside invoke_method. quit() has no effect on a loop that is
  // not yet running, so entering exec() then would wait out the whole limit.
  if (!wait->answer) {
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &wait->loop, &QEventLoop::quit);
    timer.start(limit);
    wait->loop.exec();
  }
  // The timer only ends the loop, so a still empty answer is what marks a timeout.
  if (!wait->answer) return std::unexpected("secure storage " + method + ": no answer in time");
  return std::move(*wait->answer);
}

Value keyArgs(const std::string& key) { return Value(ValueMap{{Value("key"), Value(key)}}); }

}  // namespace secure_storage_client_detail

SecureStorageClient::SecureStorageClient(BinaryMessenger& messenger, std::chrono::milliseconds limit)
    : messenger_(messenger), limit_(limit) {}

std::expected<std::optional<std::string>, std::string> SecureStorageClient::read(const std::string& key) {
  using namespace secure_storage_client_detail;
  auto answer = call(messenger_, limit_, "read", keyArgs(key));
  if (!answer) return std::unexpected(answer.error());
  // Null stands for a key without a value, which is a success.
  if (answer->is_null()) return std::optional<std::string>();
  if (auto* text = answer->get_if<std::string>()) return std::optional<std::string>(*text);
  // The store's value was not UTF-8: the plugin sends it as bytes.
  if (auto* bytes = answer->get_if<Bytes>())
    return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
  return std::unexpected(std::string("secure storage read: the answer is no text"));
}

std::expected<void, std::string> SecureStorageClient::write(const std::string& key, const std::string& value) {
  using namespace secure_storage_client_detail;
  auto answer = call(messenger_, limit_, "write",
                     Value(ValueMap{{Value("key"), Value(key)}, {Value("value"), Value(value)}}));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<void, std::string> SecureStorageClient::remove(const std::string& key) {
  using namespace secure_storage_client_detail;
  // The channel's name for this call is "delete", not "remove".
  auto answer = call(messenger_, limit_, "delete", keyArgs(key));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace vexo::uikit
