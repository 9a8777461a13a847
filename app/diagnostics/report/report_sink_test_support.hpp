/*
 * Accepts TLS connections on loopback, gathers the bytes of each until one whole HTTP request is
 * there, stores it and answers with a scripted status. start() comes first, since the port and the
 * CA path are known only after it. Everything runs from Qt signals, so requests are served only
 * while the thread's event loop runs. A connection carries one request and is then closed.
 */
#pragma once
// A report endpoint of the tests' own on loopback: HTTPS over QSslServer
// with a throw-away certificate made by openssl, which the sender trusts
// through the test CA. It keeps every request (method, path, headers,
// body) and answers each with the next scripted status (204 when none is
// left).
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include "engine/testing/peer_process.hpp"

namespace vexo::app::diagnostics::report_test_support {

struct SinkRequest {
  QByteArray method;
  QByteArray path;
  // Names in lower case.
  std::map<QByteArray, QByteArray> headers;
  QByteArray body;
};

// The signal handlers hold `this`, so the sink must not be moved or copied away while it listens.
class ReportSink {
 public:
  // Makes the certificates in `dir` and listens; none when it listens, else
  // why not (openssl missing, say).
  std::optional<std::string> start(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto made = engine::test_support::make_test_certificates(dir);
    if (!made) return made.error();
    certificates_ = *made;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(QString::fromStdString(made->cert.string()),
                                                                   QSsl::Pem);
    QFile keyFile(QString::fromStdString(made->key.string()));
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) return "the test certificate cannot be read";
    tls.setLocalCertificateChain(chain);
    // The key is read as an elliptic-curve key; one of another algorithm would give a null
    // QSslKey.
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
    // The client is asked for no certificate; it is the sender that checks this server's, against
    // ca().
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);
    // QSslServer queues a connection only once its TLS handshake is done, so accept() gets sockets
    // ready for plain reads and writes.
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this] { accept(); });
    // Port 0 lets the system choose a free one, which endpoint() then reads back.
    if (!server_.listen(QHostAddress::LocalHost, 0)) return "the sink does not listen";
    return std::nullopt;
  }

  // "https://localhost:<port>/v1/report".
  std::string endpoint() const { return "https://localhost:" + std::to_string(server_.serverPort()) + "/v1/report"; }
  const std::filesystem::path& ca() const { return certificates_.ca; }

  // Replaces the statuses still waiting; it does not add to them.
  void script(std::vector<int> statuses) { statuses_.assign(statuses.begin(), statuses.end()); }
  const std::vector<SinkRequest>& requests() const { return requests_; }
  void forget() { requests_.clear(); }

 private:
  // Shared with the readyRead handler, so the buffer lives on between partial reads until the
  // socket is deleted.
  struct Connection {
    QSslSocket* socket = nullptr;
    QByteArray buffer;
  };

  void accept() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* next = server_.nextPendingConnection()) {
      auto* socket = qobject_cast<QSslSocket*>(next);
      if (!socket) continue;
      auto connection = std::make_shared<Connection>();
      connection->socket = socket;
      QObject::connect(socket, &QSslSocket::readyRead, socket, [this, connection] { read(*connection); });
      QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
      // Bytes that came before readyRead was connected raise no new signal, so they are read here.
      read(*connection);
    }
  }

  void read(Connection& connection) {
    connection.buffer += connection.socket->readAll();
    const qsizetype end = connection.buffer.indexOf("\r\n\r\n");
    // The header is not complete yet; the buffer is kept for the next readyRead.
    if (end < 0) return;
    SinkRequest request;
    // Splitting at the line feed leaves a carriage return at each line's end, which trimmed()
    // removes.
    const QList<QByteArray> lines = connection.buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      // Only the first colon divides, so a value such as "localhost:8443" keeps its own.
      const qsizetype colon = lines[i].indexOf(':');
      if (colon < 0) continue;
      request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    // A missing header reads as an empty value and gives length 0.
    const qsizetype length = request.headers[QByteArray("content-length")].toLongLong();
    // With the header's end at 120 and a length of 50, 174 bytes are needed. Until then nothing is
    // stored, and the header is parsed again on the next read.
    if (connection.buffer.size() < end + 4 + length) return;
    request.body = connection.buffer.mid(end + 4, length);
    connection.buffer.clear();
    // Stored before the answer is written, so a sender that has its answer can rely on the request
    // being in requests().
    requests_.push_back(std::move(request));
    int status = 204;
    if (!statuses_.empty()) {
      status = statuses_.front();
      statuses_.pop_front();
    }
    connection.socket->write("HTTP/1.1 " + QByteArray::number(status) +
                             " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Closes only after the written answer has gone out.
    connection.socket->disconnectFromHost();
  }

  QSslServer server_;
  engine::test_support::TestCertificates certificates_;
  std::deque<int> statuses_;
  std::vector<SinkRequest> requests_;
};

}  // namespace vexo::app::diagnostics::report_test_support
