// A stand-in UI module for the desktop program's tests: a label in the root
// view and the UI side of "vexo/status_item", "vexo/links" and
// "vexo/display". What reaches it is appended, one line each, to
// $VEXO_TEST_OUT/events.txt. With VEXO_TEST_CLOSE set it saves a picture of
// its view as $VEXO_TEST_OUT/screenshot.png and asks its window to close;
// with VEXO_TEST_QUIT set it chooses the tray menu's quit item. Like the real
// module it keeps an event filter of its own on the application, and it
// records "loop running" once the program's event loop runs and
// "aboutToQuit" when the program is about to end.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "uikit/app_entry.h"
#include "uikit/method_codec.hpp"

namespace {

using namespace vexo::uikit;

const vexo_host_services* g_host;

std::string OutDir() {
  const char* d = std::getenv("VEXO_TEST_OUT");
  return d ? d : "";
}

void Record(const std::string& line) {
  std::string dir = OutDir();
  if (dir.empty()) return;
  if (FILE* f = std::fopen((dir + "/events.txt").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// An application-wide event filter whose code is the module's: it sees
// every event the application sends until the application ends.
class EventCounter final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent*) override {
    ++seen_;
    return false;
  }

 private:
  unsigned long seen_ = 0;
};

// The tray menu's quit item, found among the top-level menus.
QAction* TrayQuitItem() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* menu = qobject_cast<QMenu*>(w))
      for (QAction* a : menu->actions())
        if (a->text() == QStringLiteral("Quit Vexo Zavira")) return a;
  return nullptr;
}

void Send(const char* channel, const MethodCall& call, vexo_reply_fn reply) {
  Bytes b = encode_method_call(call);
  g_host->send(g_host->host, channel, b.data(), b.size(), reply, nullptr);
}

void Answer(vexo_responder* r, MethodReply reply) {
  Bytes b = encode_reply(reply);
  g_host->respond(g_host->host, r, b.data(), b.size());
}

std::string ArgText(const MethodCall& call) {
  const std::string* s = call.arguments.get_if<std::string>();
  return s ? *s : std::string("?");
}

void OnLinks(void*, const uint8_t* data, size_t size, vexo_responder* r) {
  auto call = decode_method_call({data, size});
  if (call && call->method == "link") Record("link " + ArgText(*call));
  Answer(r, MethodSuccess{});
}

void OnDisplay(void*, const uint8_t* data, size_t size, vexo_responder* r) {
  auto call = decode_method_call({data, size});
  if (call) Record(call->method);
  Answer(r, MethodSuccess{});
}

void OnStatusItem(void*, const uint8_t* data, size_t size, vexo_responder* r) {
  auto call = decode_method_call({data, size});
  if (call) Record("status " + call->method);
  Answer(r, MethodSuccess{});
}

void OnPending(void*, int status, const uint8_t* data, size_t size) {
  if (status != VEXO_REPLY_OK) return Record("takePending no handler");
  auto reply = decode_reply({data, size});
  const auto* ok = reply ? std::get_if<MethodSuccess>(&*reply) : nullptr;
  const auto* list = ok ? ok->result.get_if<ValueList>() : nullptr;
  if (!list) return Record("takePending bad answer");
  for (const Value& v : *list)
    if (const auto* s = v.get_if<std::string>()) Record("link " + *s);
  Record("takePending done");
}

}  // namespace

extern "C" VEXO_APP_EXPORT int vexo_app_main(int argc, const char* const* argv, const vexo_host_services* host) {
  if (!host || host->struct_size < sizeof(vexo_host_services) || !host->root_view) return 2;
  g_host = host;
  std::string started = "started";
  for (int i = 0; i < argc; ++i) started += std::string(" ") + argv[i];
  Record(started);

  auto* view = static_cast<QWidget*>(host->root_view);
  auto* layout = new QVBoxLayout(view);
  auto* label = new QLabel(QStringLiteral("Vexo Zavira test module"), view);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);

  host->set_handler(host->host, "vexo/links", OnLinks, nullptr);
  host->set_handler(host->host, "vexo/display", OnDisplay, nullptr);
  host->set_handler(host->host, "vexo/status_item", OnStatusItem, nullptr);
  Send("vexo/links", MethodCall{"takePending", {}}, OnPending);
  ValueMap state{{"connected", false},
                 {"busy", false},
                 {"state", "Disconnected"},
                 {"toggle", "Connect"},
                 {"open", ""},
                 {"quit", ""},
                 {"hintTitle", "Still running"},
                 {"hintBody", "Vexo Zavira keeps running in the tray."},
                 {"accent", std::int32_t(0xff2bf3a3 - 0x100000000LL)}};
  Send("vexo/status_item", MethodCall{"update", Value(std::move(state))}, nullptr);

  qApp->installEventFilter(new EventCounter(qApp));
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { Record("aboutToQuit"); });
  QTimer::singleShot(0, view, [] { Record("loop running"); });
  if (std::getenv("VEXO_TEST_QUIT")) {
    QTimer::singleShot(800, view, [] {
      QAction* quit = TrayQuitItem();
      Record(quit != nullptr ? "quit chosen" : "no quit item");
      if (quit != nullptr) quit->trigger();
    });
  }

  if (std::getenv("VEXO_TEST_CLOSE") && !OutDir().empty()) {
    QTimer::singleShot(800, view, [view] {
      view->grab().save(QString::fromStdString(OutDir() + "/screenshot.png"));
      QWidget* window = view->window();
      Record(std::string("shown ") + (window->isVisible() ? "1" : "0"));
      window->close();
      Record(std::string("closed visible=") + (window->isVisible() ? "1" : "0"));
    });
  }
  return 0;
}
