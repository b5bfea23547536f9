#pragma once
// The maker's web server stood in by a Python HTTPS server on 127.0.0.1 with a
// certificate made for the case by the openssl tool. Routes (status, body, trickled or
// not) live in a file the server reads on every request, so a case changes them between
// requests; the server logs each request and whether its answer was sent in full or
// broken off by the client. And a driver that answers the boxes and file dialogs of a
// transfer dialog the way a user would, taking a picture of each.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/UpdateServerFrm.h"

namespace sdr::config::test {

inline constexpr const char* kServerScript = R"PY(
import http.server, json, os, ssl, sys, time
folder = sys.argv[1]

def log(line):
    with open(os.path.join(folder, "requests.log"), "a") as f:
        f.write(line + "\n")

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def do_GET(self):
        log("GET " + self.path + " agent=" + str(self.headers.get("User-Agent")))
        with open(os.path.join(folder, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0], {"status": 404})
        body = b""
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        try:
            self.send_response(route["status"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = route.get("trickle", 0)
            if step:
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    time.sleep(0.1)
            else:
                self.wfile.write(body)
            self.wfile.flush()
            log("done " + self.path)
        except Exception as e:
            log("aborted " + self.path + " " + type(e).__name__)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
)PY";

class HttpsServer {
 public:
  explicit HttpsServer(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }
  ~HttpsServer() { Stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Makes the certificate and starts the server; false with a message when either fails.
  ::testing::AssertionResult Start() {
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(
        QStringLiteral("/usr/bin/openssl"),
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", Path("key.pem"), "-out", Path("cert.pem")});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
      return ::testing::AssertionFailure() << "openssl: " << openssl.readAll().toStdString();
    }
    WriteRoutes();
    {
      std::ofstream script(folder_ / "server.py");
      script << kServerScript;
    }
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start(QStringLiteral("/usr/bin/python3"), {Path("server.py"), Path("")});
    if (!process_.waitForStarted(30000)) {
      return ::testing::AssertionFailure() << "python3: " << process_.errorString().toStdString();
    }
    for (int i = 0; i < 3000 && !std::filesystem::exists(folder_ / "port"); ++i) {
      if (process_.waitForFinished(20)) break;
    }
    std::ifstream in(folder_ / "port");
    if (!(in >> port_)) return ::testing::AssertionFailure() << "the server did not start";
    return ::testing::AssertionSuccess();
  }

  void Stop() {
    if (process_.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    process_.waitForFinished(10000);
  }

  QString Url() const { return QStringLiteral("https://127.0.0.1:") + QString::number(port_); }
  QString CaFile() const { return Path("cert.pem"); }

  // The answer to GET `path` (any query): `status` with `body`, `trickle` bytes per
  // 100 ms when not 0.
  void Route(const std::string& path, int status, const QByteArray& body = {}, int trickle = 0) {
    const std::string file = "body" + std::to_string(++bodies_);
    QFile out(Path(QString::fromStdString(file)));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(body);
    out.close();
    QJsonObject route{{"status", status}, {"file", out.fileName()}, {"trickle", trickle}};
    routes_[QString::fromStdString(path)] = route;
    WriteRoutes();
  }

  // The log: "GET <path?query> agent=<user agent>", "done <path>", "aborted <path> <why>".
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The paths with queries asked for, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> paths;
    for (const std::string& line : Log()) {
      if (line.rfind("GET ", 0) == 0) paths.push_back(line.substr(4, line.find(" agent=") - 4));
    }
    return paths;
  }

 private:
  QString Path(const QString& name) const {
    return QString::fromStdString((folder_ / name.toStdString()).string());
  }
  void WriteRoutes() {
    QJsonObject all;
    for (const auto& [path, route] : routes_) all[path] = route;
    QFile out(Path("routes.tmp"));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(all).toJson());
    out.close();
    std::filesystem::rename(folder_ / "routes.tmp", folder_ / "routes.json");
  }

  std::filesystem::path folder_;
  QProcess process_;
  int port_ = 0;
  int bodies_ = 0;
  std::map<QString, QJsonObject> routes_;
};

// A loopback port nothing listens on.
inline int ClosedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const int port = probe.serverPort();
  probe.close();
  return port;
}

struct SeenBox {
  QString name;
  QString title;
  QString text;
  QString status;  // the dialog's status line while the box showed
};

// Drives the transfer dialog named `form` while it runs: every message box is recorded,
// pictured (with the dialog behind it) and answered (Yes/No by `answers`, else its only
// button); a file dialog goes to `chooseFile`; `whileOpen` runs on every tick while the
// dialog shows and no box is open.
class DialogDriver {
 public:
  DialogDriver(QString form, QString shots) : form_(std::move(form)), shots_(std::move(shots)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start(5);
  }

  std::map<QString, QMessageBox::StandardButton> answers;
  std::function<void(QFileDialog*)> chooseFile;
  std::function<void(TTransferForm&)> whileOpen;
  // Runs while the box of that name is open, before it is answered.
  std::function<void(const QString&)> whileBoxOpen;
  std::vector<SeenBox> boxes;

  // Leaves the next dialog to another driver.
  void Stop() { timer_.stop(); }

  static void Picture(QWidget& widget, const QString& name) {
    QDir().mkpath(QStringLiteral(SDR_SCREENSHOT_DIR));
    widget.grab().save(QStringLiteral(SDR_SCREENSHOT_DIR "/") + name + ".png");
  }

 private:
  void Tick() {
    TTransferForm* form = nullptr;
    QMessageBox* box = nullptr;
    QFileDialog* files = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (auto* f = qobject_cast<TTransferForm*>(w); f != nullptr && w->objectName() == form_) {
        form = f;
      }
      if (auto* b = qobject_cast<QMessageBox*>(w)) box = b;
      if (auto* d = qobject_cast<QFileDialog*>(w)) files = d;
    }
    if (form == nullptr) return;
    if (box != nullptr) {
      boxes.push_back({box->objectName(), box->windowTitle(), box->text(), form->Status()->text()});
      const QString shot = shots_ + QLatin1Char('-') + box->objectName();
      Picture(*box, shot);
      Picture(*form, shot + QStringLiteral("-dialog"));
      if (whileBoxOpen) whileBoxOpen(box->objectName());
      const auto answer = answers.find(box->objectName());
      QAbstractButton* button =
          answer != answers.end() ? box->button(answer->second) : box->buttons().value(0);
      if (button == nullptr) button = box->button(QMessageBox::No);
      button->click();
      return;
    }
    if (files != nullptr) {
      if (chooseFile) {
        chooseFile(files);
      } else {
        files->reject();
      }
      return;
    }
    if (whileOpen) whileOpen(*form);
  }

  QString form_;
  QString shots_;
  QTimer timer_;
};

}  // namespace sdr::config::test
