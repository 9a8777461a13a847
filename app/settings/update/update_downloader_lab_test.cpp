// The download against nginx on loopback (HTTPS with a test CA that the
// UI's client trusts in place of the shipped root; nginx logs each
// request's "range" header) and, for connections that break mid-way, a
// small loopback server of the test's own. Back-off waits run on a hand-
// moved clock.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "app/routing/region_trace.hpp"
#include "app/settings/update/update_downloader.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::app::settings {
namespace downloader_lab_test {

namespace fs = std::filesystem;
namespace ts = engine::test_support;
using namespace std::chrono_literals;

// Replaces a file that is already there. The stream is a temporary that is destroyed at the end of
// its statement, so the bytes are flushed and the file closed before the caller hands the path to
// nginx or the downloader.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hashes through fileSha256, which takes a path, so the content goes to disk first. Whatever stood
// at `scratch` is overwritten and then removed.
QString sha256Of(const std::string& content, const fs::path& scratch) {
  writeFile(scratch, content);
  const QString sha = UpdateDownloader::fileSha256(scratch);
  fs::remove(scratch);
  return sha;
}

// Takes the low byte of each generator output. The standard fixes the mt19937_64 sequence, so one
// seed gives the same bytes on every run.
std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 gen(seed);
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Records every delay it is asked for; the waits are the only ones.
class RecordingClock final : public common::Clock {
 public:
  TimePoint now() const override { return inner.now(); }
  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    delays.push_back(delay);
    return inner.schedule(delay, std::move(fn));
  }
  void cancel(TimerId id) override { inner.cancel(id); }
  testing::ManualClock inner;
  std::vector<std::chrono::milliseconds> delays;
};

struct Served {
  // Declared before nginx because members are destroyed in reverse order: the server goes first,
  // then the folder it runs in.
  std::unique_ptr<QTemporaryDir> dir;
  std::unique_ptr<ts::Nginx> nginx;
  std::string big;  // 48 MiB
  QString bigSha;
  // Why nginx could not start, empty when it did. When it is set, `big` and `bigSha` were never
  // filled.
  std::string skip;
};

// Built once, on the first call, and shared by all the tests, since starting nginx and hashing 48
// MiB is slow. The log and the served files therefore carry over from test to test, so a test that
// counts requests needs a path of its own.
Served& served() {
  static Served s = [] {
    Served out;
    out.dir = std::make_unique<QTemporaryDir>();
    const fs::path root = out.dir->path().toStdString();
    fs::create_directories(root / "nginx");
    out.nginx = std::make_unique<ts::Nginx>(root / "nginx");
    // nginx accepts log_format only at http level, so it is set apart from the server block that
    // uses it. A request without a "range" header is logged with "-" in the middle field.
    out.nginx->add_http_block_config(" log_format ranges '$uri|$http_range|$status';");
    out.nginx->add_http_config("  default_type application/octet-stream;");
    // "max_ranges 0" makes nginx ignore ranges and answer 200 with the whole file. The /badrange/
    // answer claims bytes 0-3 whatever was asked for. /moved/twice.exe takes two hops, over
    // /moved/app.exe to /proxied/app.exe.
    out.nginx->add_https_config(
        "  access_log " + (root / "nginx" / "ranges.log").string() +
        " ranges;\n"
        "  default_type application/octet-stream;\n"
        "  location /fail500/ { return 500; }\n"
        "  location /projmoved/ { rewrite ^/projmoved/(.*)$ https://127.0.0.1:$server_port/proj/$1 redirect; }\n"
        "  location = /moved/app.exe { return 302 /proxied/app.exe; }\n"
        "  location = /moved/twice.exe { return 301 /moved/app.exe; }\n"
        "  location /whole/ { max_ranges 0; }\n"
        "  location /text/ { default_type text/html; }\n"
        "  location = /badrange/bad.exe { default_type application/octet-stream;\n"
        "    add_header Content-Range \"bytes 0-3/9000\" always; return 206 \"abcd\"; }");
    if (auto started = out.nginx->start(); !started) {
      out.skip = started.error();
      return out;
    }
    routing::setShippedTraceRootPem(QByteArray::fromStdString(ts::read_text(out.nginx->ca())));
    out.big = randomBytes(48u << 20, 58);
    out.bigSha = sha256Of(out.big, root / "scratch");
    writeFile(out.nginx->root() / "big" / "Vexo-1.0.9.exe", out.big);
    return out;
  }();
  return s;
}

class DownloaderLab : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies may use
  // nginx() and `big` unchecked. The "updates" folder is only named, not created: a test that
  // plants something in it without writeFile must create it first.
  void SetUp() override {
    testing::ensureQtApp();
    if (!served().skip.empty()) GTEST_SKIP() << served().skip;
    ASSERT_TRUE(dir_.isValid());
    folder_ = fs::path(dir_.path().toStdString()) / "updates";
  }

  ts::Nginx& nginx() { return *served().nginx; }

  // A small file under `path` on the HTTPS server, and its build record.
  UpdateBuild serveSmall(const std::string& path, const std::string& content) {
    writeFile(nginx().root() / path, content);
    return buildOf(QString::fromStdString(nginx().https(path)), content);
  }

  // Size and hash come from `content`, not from what the link serves, so a test can describe a
  // file that is missing or differs. The scratch file lies beside folder_, not in it, so the
  // downloader's folder holds nothing extra.
  UpdateBuild buildOf(const QString& url, const std::string& content) {
    UpdateBuild b;
    b.version = QStringLiteral("1.0.9");
    b.url = QUrl(url);
    b.sizeBytes = static_cast<std::int64_t>(content.size());
    b.sha256 = sha256Of(content, fs::path(dir_.path().toStdString()) / "scratch");
    return b;
  }

  // The defaults give no proxy port, no redirect hosts and an empty UpdateSourceSettings in place
  // of builtIn(), so a test meets only the fallbacks it passes in.
  std::unique_ptr<UpdateDownloader> make(UpdateSourceSettings sources = {}, ProxyPortCallback port = {},
                                         std::vector<UpdateSource> redirectSources = {}) {
    UpdateDownloaderOptions o;
    o.port = std::move(port);
    o.sources = std::move(redirectSources);
    o.folder = folder_;
    o.clock = clock_;
    o.sourceSettings = std::move(sources);
    // An already finished answer of "unknown", so the result does not depend on how full the test
    // machine's drive is.
    o.freeSpace = [](const fs::path&) {
      bridge::Promise<std::optional<std::int64_t>> p;
      p.set_value(std::nullopt);
      return p.future();
    };
    return std::make_unique<UpdateDownloader>(std::move(o));
  }

  // Nothing here advances the clock, so this fits only downloads that end without a back-off wait.
  // Progress and wait reports are appended to the fixture's lists, so a second run in one test
  // adds to the first one's.
  DownloadResult run(UpdateDownloader& d, const UpdateBuild& b) {
    auto f = d.download(
        b, [this](DownloadProgress p) { progress_.push_back(p); }, [this](bool w) { waits_.push_back(w); });
    EXPECT_TRUE(testing::runUntil([&] { return f.ready(); }));
    return f.get();
  }

  // The link is passed separately so that a test can write one that differs from the build's; hash
  // and size are always the build's. It goes into the JSON unescaped, so it must hold no quote or
  // backslash.
  void writeDescription(UpdateDownloader& d, const UpdateBuild& b, const std::string& url) {
    writeFile(d.descriptionPath(b), "{\"url\":\"" + url + "\",\"sha256\":\"" + b.sha256.toStdString() +
                                        "\",\"size_bytes\":" + std::to_string(b.sizeBytes) + "}");
  }

  // The "range" headers nginx saw for a path ("-" for none), oldest first.
  std::vector<std::string> rangesAt(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream log(ts::read_text(nginx().root().parent_path() / "ranges.log"));
    for (std::string line; std::getline(log, line);) {
      const auto bar = line.find('|');
      // The range lies between the first and the last bar. For "/plain/tail.exe|bytes=1000-|206"
      // the bars are at 15 and 27, so 11 characters from 16 on are taken: "bytes=1000-".
      if (line.substr(0, bar) == "/" + path) out.push_back(line.substr(bar + 1, line.rfind('|') - bar - 1));
    }
    return out;
  }

  static DownloadFailure failureOf(const DownloadResult& r) {
    EXPECT_TRUE(std::holds_alternative<DownloadFailure>(r));
    // After an unexpected success the test has already been marked failed; the stand-by value only
    // keeps std::get from throwing, so the remaining checks still run.
    return std::holds_alternative<DownloadFailure>(r) ? std::get<DownloadFailure>(r) : DownloadFailure::network;
  }

  QTemporaryDir dir_;
  fs::path folder_;
  // Shared with the downloader through its options, so the test can read the delays and move the
  // time while a download runs. Each test gets a new one with an empty history.
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::vector<DownloadProgress> progress_;
  std::vector<bool> waits_;
};

TEST_F(DownloaderLab, APartialWithItsDescriptionResumesFromItsLength) {
  const Served& s = served();
  // The empty content is only a placeholder: size and hash are set from the shared values below,
  // which saves hashing 48 MiB again.
  UpdateBuild b = buildOf(QString::fromStdString(nginx().https("big/Vexo-1.0.9.exe")), {});
  b.sizeBytes = static_cast<std::int64_t>(s.big.size());
  b.sha256 = s.bigSha;
  auto d = make();
  // 40 of the 48 MiB are in place, so 8 MiB remain. The offset 41943040 must come back in the one
  // logged request, and the full hash then shows that the two pieces join without a gap or
  // overlap.
  writeFile(d->partialPath(b), s.big.substr(0, 41943040));
  writeDescription(*d, b, b.url.toString().toStdString());
  const DownloadResult r = run(*d, b);
  ASSERT_TRUE(std::holds_alternative<DownloadDone>(r));
  EXPECT_EQ(UpdateDownloader::fileSha256(std::get<DownloadDone>(r).installer), s.bigSha);
  EXPECT_EQ(rangesAt("big/Vexo-1.0.9.exe"), std::vector<std::string>{"bytes=41943040-"});
  EXPECT_FALSE(fs::exists(d->partialPath(b)));
  EXPECT_FALSE(fs::exists(d->descriptionPath(b)));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), (DownloadProgress{b.sizeBytes, b.sizeBytes}));
  // The waiting callback was not called even once, not even with false.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(DownloaderLab, AnswersThatAreNotTheRestOfTheFile) {
  // The content is all 'z' and the planted partial all '?', so any kept partial byte shows up. In
  // plain/tail.exe 1000 '?' and 8000 'z' reach the right size of 9000, and only the hash tells
  // that the file is wrong.
  const std::string content(9000, 'z');
  const struct {
    const char* path;
    bool partial;  // a matching partial of 1000 bytes (wrong ones) is there
    std::optional<DownloadFailure> failure;
    const char* firstRange;
  } cases[] = {
      {"badrange/bad.exe", true, DownloadFailure::server, "bytes=1000-"},  // 206 from byte 0
      {"whole/whole.exe", true, std::nullopt, "bytes=1000-"},              // 200: rewritten from 0
      {"plain/tail.exe", true, DownloadFailure::damaged, "bytes=1000-"},   // the rest on wrong first bytes
      {"text/page.exe", false, DownloadFailure::server, "-"},              // an error page
      {"missing/none.exe", false, DownloadFailure::server, "-"},           // 404, one link: no retry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The "missing" file is described but never written to the server's folder, which is what
    // makes nginx answer 404.
    UpdateBuild b = std::string(c.path).starts_with("missing")
                        ? buildOf(QString::fromStdString(nginx().https(c.path)), content)
                        : serveSmall(c.path, content);
    auto d = make();
    if (c.partial) {
      writeFile(d->partialPath(b), std::string(1000, '?'));
      writeDescription(*d, b, b.url.toString().toStdString());
    }
    waits_.clear();
    const DownloadResult r = run(*d, b);
    if (c.failure) {
      EXPECT_EQ(failureOf(r), *c.failure);
      // Wrong bytes left behind would be resumed again by the next download, with the same bad
      // hash at the end.
      if (*c.failure == DownloadFailure::damaged) {
        EXPECT_FALSE(fs::exists(d->partialPath(b)));
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<DownloadDone>(r));
      EXPECT_EQ(fileText(std::get<DownloadDone>(r).installer), content);
    }
    EXPECT_TRUE(waits_.empty());
    const auto ranges = rangesAt(c.path);
    // Must be an ASSERT, as front() on an empty list is undefined. The count also shows that no
    // case was retried.
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges.front(), c.firstRange);
  }
}

TEST_F(DownloaderLab, AMismatchingDescriptionStartsAfresh) {
  const std::string content(7000, 'm');
  const UpdateBuild b = serveSmall("fresh/small.exe", content);
  auto d = make();
  // These bytes are a correct start of the file, so the content would match after a resume too.
  // Only the logged "-" proves that the download began at byte 0.
  writeFile(d->partialPath(b), std::string(3000, 'm'));
  writeDescription(*d, b, "https://other.example/small.exe");
  const DownloadResult r = run(*d, b);
  ASSERT_TRUE(std::holds_alternative<DownloadDone>(r));
  EXPECT_EQ(fileText(std::get<DownloadDone>(r).installer), content);
  EXPECT_EQ(rangesAt("fresh/small.exe"), std::vector<std::string>{"-"});
}

TEST_F(DownloaderLab, AFileErrorEndsTheDownloadInsteadOfRetryingIt) {
  // The partial file is a link planted in the folder: never written through.
  const std::string content(6000, 'f');
  const UpdateBuild b = serveSmall("linked/small.exe", content);
  auto d = make();
  const fs::path elsewhere = fs::path(dir_.path().toStdString()) / "elsewhere";
  writeFile(elsewhere, std::string(100, 'f'));
  fs::create_directories(folder_);
  fs::create_symlink(elsewhere, d->partialPath(b));
  // The description matches the build, so the link itself is the only thing that can stop this
  // download.
  writeDescription(*d, b, b.url.toString().toStdString());
  EXPECT_EQ(failureOf(run(*d, b)), DownloadFailure::damaged);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(fileText(elsewhere), std::string(100, 'f'));
}

TEST_F(DownloaderLab, OneByteMoreThanAnnouncedLeavesNoPartialFiles) {
  const std::string content(6001, 'o');
  UpdateBuild b = serveSmall("over/small.exe", content);
  // The hash still belongs to all 6001 bytes, so it is the announced size alone that the served
  // file breaks.
  b.sizeBytes = 6000;
  auto d = make();
  EXPECT_EQ(failureOf(run(*d, b)), DownloadFailure::damaged);
  EXPECT_FALSE(fs::exists(d->partialPath(b)));
  EXPECT_FALSE(fs::exists(d->descriptionPath(b)));
  EXPECT_FALSE(fs::exists(d->installerPath(b)));
}

TEST_F(DownloaderLab, AFailingProductSiteLinkGivesWayToTheMirror) {
  // The product site on 127.0.0.1, the code-hosting project on "localhost",
  // whose release links redirect to its file host 127.0.0.1.
  const std::string content(8000, 'r');
  writeFile(nginx().root() / "proj/releases/download/v1.0.9/mirrored.exe", content);
  const UpdateBuild b = buildOf(QString::fromStdString(nginx().https("fail500/mirrored.exe")), content);
  UpdateSourceSettings settings;
  settings.productSite = QUrl(QString::fromStdString(nginx().https("")));
  settings.releaseProject = QUrl(QStringLiteral("https://localhost:%1/projmoved").arg(nginx().https_port()));
  UpdateSource site;
  site.manifestLink = QUrl(QString::fromStdString(nginx().https("update/v1.json")));
  UpdateSource code;
  code.manifestLink = QUrl(QStringLiteral("https://localhost:%1/projmoved/v1.json").arg(nginx().https_port()));
  code.allowedRedirectHosts = {QStringLiteral("127.0.0.1")};
  auto d = make(settings, {}, {site, code});
  const DownloadResult r = run(*d, b);
  ASSERT_TRUE(std::holds_alternative<DownloadDone>(r));
  EXPECT_EQ(fileText(std::get<DownloadDone>(r).installer), content);
  // One request each for the failing link, the mirror link and its redirect target. With no wait
  // reported, the mirror was tried within the same pass.
  EXPECT_EQ(rangesAt("fail500/mirrored.exe").size(), 1u);
  EXPECT_EQ(rangesAt("projmoved/releases/download/v1.0.9/mirrored.exe").size(), 1u);
  EXPECT_EQ(rangesAt("proj/releases/download/v1.0.9/mirrored.exe").size(), 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(DownloaderLab, AFailedDirectAttemptGoesThroughTheTunnelsPort) {
  // The link's own port refuses; nginx's plain server stands in for the
  // tunnel's local HTTP proxy and serves the path it is asked for.
  const std::string content(5000, 'p');
  writeFile(nginx().root() / "proxied/app.exe", content);
  // Plain http matters: a client sends a proxy the full http URL, and nginx serves its path like
  // any other request. An https link would need a CONNECT tunnel, which this server block does not
  // offer.
  const UpdateBuild b = buildOf(QStringLiteral("http://127.0.0.1:%1/proxied/app.exe").arg(ts::free_loopback_port()),
                                content);
  const int port = nginx().http_port();
  auto d = make({}, [port] { return std::optional<int>(port); });
  const DownloadResult r = run(*d, b);
  ASSERT_TRUE(std::holds_alternative<DownloadDone>(r));
  EXPECT_EQ(fileText(std::get<DownloadDone>(r).installer), content);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(DownloaderLab, RedirectsAreFollowedOnlyToTheLinksAllowedHosts) {
  const std::string content(4000, 'd');
  // The tunnel test writes other content to the same path, so each test must write its own before
  // it downloads.
  writeFile(nginx().root() / "proxied/app.exe", content);
  UpdateSource site;
  site.manifestLink = QUrl(QString::fromStdString(nginx().https("update/v1.json")));
  site.allowedRedirectHosts = {QStringLiteral("127.0.0.1")};
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    const UpdateBuild b = buildOf(QString::fromStdString(nginx().https("moved/twice.exe")), content);
    // Without a source the allowed list is empty, and the redirect is refused although it stays on
    // the link's own host.
    auto d = make({}, {}, allowed ? std::vector<UpdateSource>{site} : std::vector<UpdateSource>{});
    const DownloadResult r = run(*d, b);
    if (allowed) {
      ASSERT_TRUE(std::holds_alternative<DownloadDone>(r));
      EXPECT_EQ(fileText(std::get<DownloadDone>(r).installer), content);
      // Removes the finished installer, so that the second round starts from an empty folder and
      // its failure comes from the redirect alone.
      d->deleteFilesExcept(std::nullopt);
    } else {
      EXPECT_EQ(failureOf(r), DownloadFailure::server);
      EXPECT_FALSE(fs::exists(d->descriptionPath(b)));
    }
  }
}

TEST_F(DownloaderLab, CancelEndsABackOffWaitAtOnce) {
  // Nobody listens: every pass ends network.
  const UpdateBuild b = buildOf(QStringLiteral("http://127.0.0.1:%1/x/small.exe").arg(ts::free_loopback_port()),
                                std::string(100, 'c'));
  auto d = make();
  auto f = d->download(b, {}, [this](bool w) { waits_.push_back(w); });
  ASSERT_TRUE(testing::runUntil([&] { return !waits_.empty(); }));
  EXPECT_EQ(clock_->delays, std::vector<std::chrono::milliseconds>{2s});
  d->cancel();
  // Checked without running the event loop in between: cancel() itself must finish the future
  // before it returns.
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(failureOf(f.get()), DownloadFailure::cancelled);
  EXPECT_EQ(waits_, (std::vector<bool>{true, false}));
  // A timer left pending could start another pass after the download has already reported its end.
  EXPECT_EQ(clock_->inner.pendingCount(), 0u);
}

// Answers each connection by a script: some bytes of the rest of the file
// and then a cut, or the whole rest.
class BreakingServer {
 public:
  // Each script entry serves one connection, in order: a number is how many body bytes go out
  // before the cut, and nullopt sends the whole rest. Listening without a port lets the system
  // choose a free one, which port() reports.
  BreakingServer(std::string content, std::vector<std::optional<std::size_t>> script)
      : content_(std::move(content)), script_(std::move(script)) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  std::vector<std::string> ranges;

 private:
  void answer(QTcpSocket* socket) {
    buffer_[socket] += socket->readAll().toStdString();
    const std::string& head = buffer_[socket];
    // A request may arrive in several pieces; nothing is answered until the blank line that ends
    // its head is there.
    if (head.find("\r\n\r\n") == std::string::npos) return;
    std::string range = "-";
    std::size_t from = 0;
    // "range: " is 7 characters and "range: bytes=" 13. From "range: bytes=1000-" this takes
    // "bytes=1000-" as the range and 1000 as the offset, since stoull stops at the dash. The
    // search is case-sensitive and relies on the client's lower-case header name.
    if (const auto at = head.find("range: bytes="); at != std::string::npos) {
      range = head.substr(at + 7, head.find("\r\n", at) - at - 7);
      from = std::stoull(head.substr(at + 13));
    }
    ranges.push_back(range);
    // How much of the body this answer carries; the whole body when the
    // script has no cut for it.
    std::size_t keep = std::string::npos;
    if (served_ < script_.size()) keep = script_[served_].value_or(std::string::npos);
    ++served_;
    // The offset may be at most the content's size; substr throws beyond it.
    const std::string rest = content_.substr(from);
    std::string answer = from == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
    // For offset 1000 of 4096 bytes this gives "bytes 1000-4095/4096", the form that
    // contentRangeAccepted asks for in a 206 answer.
    if (from != 0)
      answer += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content_.size() - 1) + "/" +
                std::to_string(content_.size()) + "\r\n";
    // Announces the whole rest even when fewer bytes follow. That is what makes the early close a
    // broken transfer; with the shorter length it would look complete.
    answer += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(rest.size()) +
              "\r\nConnection: close\r\n\r\n";
    answer += rest.substr(0, keep);
    // The length is passed because the random body may hold zero bytes, at which a plain C string
    // would end.
    socket->write(answer.data(), static_cast<qint64>(answer.size()));
    socket->flush();
    // Closes only after the pending bytes are written, so the client gets exactly the scripted
    // amount.
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  std::string content_;
  std::vector<std::optional<std::size_t>> script_;
  std::size_t served_ = 0;
  // Sockets stay children of server_ and are not deleted between requests, so no address comes up
  // twice as a key.
  std::map<QTcpSocket*, std::string> buffer_;
};

TEST_F(DownloaderLab, DropsWaitLongerUntilBytesFlowAgain) {
  const std::string content = randomBytes(4096, 7);
  // 1000 bytes and a cut, two cuts with no bytes, 1000 more and a cut, the rest.
  BreakingServer server(content, {1000, 0, 0, 1000, std::nullopt});
  const UpdateBuild b = buildOf(QStringLiteral("http://127.0.0.1:%1/d/small.exe").arg(server.port()), content);
  auto d = make();
  auto f = d->download(b, {}, [this](bool w) { waits_.push_back(w); });
  for (int wait = 0; wait < 4; ++wait) {
    // Also stops when the download ends early, so that the next check fails at once with the
    // number of the wait. The last report is true only while a wait is on.
    ASSERT_TRUE(testing::runUntil([&] { return f.ready() || (!waits_.empty() && waits_.back()); })) << wait;
    ASSERT_FALSE(f.ready()) << wait;
    // Moves the clock by just the delay asked for last, so the pass after it starts without real
    // time going by.
    clock_->inner.advance(clock_->delays.back());
  }
  ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  ASSERT_TRUE(std::holds_alternative<DownloadDone>(f.get()));
  EXPECT_EQ(fileText(std::get<DownloadDone>(f.get()).installer), content);
  EXPECT_EQ(clock_->delays, (std::vector<std::chrono::milliseconds>{2s, 5s, 10s, 2s}));
  EXPECT_EQ(server.ranges, (std::vector<std::string>{"-", "bytes=1000-", "bytes=1000-", "bytes=1000-", "bytes=2000-"}));
}

}  // namespace downloader_lab_test
}  // namespace vexo::app::settings
