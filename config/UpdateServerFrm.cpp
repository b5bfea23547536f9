#include "config/UpdateServerFrm.h"

#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSslConfiguration>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "common/SettingsKeys.h"
#include "config/DatabaseError.h"
#include "config/EntryRefusal.h"
#include "config/PeerConnection.h"
#include "gui/Placement.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "platform/TrustedPath.h"
#include "store/CommonList.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;

int transferTimeoutMs = 90000;
constexpr qint64 kLineIntervalMs = 100;
constexpr int kConnectPollMs = 50;
constexpr std::int64_t kMaxListBytes = 16 << 20;
constexpr qint64 kMaxCaFileBytes = 4 << 20;

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// "host:port" as the user gave it in UpdateHost, for the messages.
QString ServerOf(const QUrl& url) {
  return url.host() + QLatin1Char(':') + QString::number(url.port(443));
}

// UpdateHost as the base of every address: "https://host[:port][/folder]"; a bare host
// name means https. Anything else (another scheme, user info, a query) is refused: the
// list and the packages come only over verified TLS.
std::optional<QUrl> BaseUrl(const QString& setting) {
  QString text = setting.trimmed();
  if (!text.contains(QLatin1String("://"))) text.prepend(QLatin1String("https://"));
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
      url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
    return std::nullopt;
  }
  QString path = url.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  url.setPath(path);
  return url;
}

// Each refused server on a line of its own, by its place and name, and why; a long tail
// is counted.
QString RefusalLines(const std::vector<store::CommonListRefusal>& refused) {
  constexpr std::size_t kListed = 20;
  QString text;
  for (std::size_t i = 0; i < refused.size() && i < kListed; ++i) {
    const store::CommonListRefusal& r = refused[i];
    text += QLatin1Char('\n') + T(29) + QLatin1Char(' ') + QString::number(r.position) +
            QStringLiteral(" \"") + QString::fromStdString(r.name).left(64) +
            QStringLiteral("\": ") + WindowRefusalText(r.why);
  }
  if (refused.size() > kListed) {
    text += QStringLiteral("\n(+") + QString::number(refused.size() - kListed) + QLatin1Char(')');
  }
  return text;
}

}  // namespace

QString SizeText(std::int64_t bytes) {
  if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" Bytes");
  static const char* const kUnits[] = {" KB", " MB", " GB", " TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1000 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return QString::number(value, 'f', 2) + QLatin1String(kUnits[unit]);
}

QString HttpStatusText(int status) {
  return ExtraText(lang::ExtraText::TransferHttpStatus) + QLatin1Char(' ') +
         QString::number(status);
}

QString TransferErrorText(QNetworkReply::NetworkError error, const QString& server) {
  using Text = lang::ExtraText;
  Text what = Text::TransferFailed;
  Text advice = Text::AdviceCheckAddress;
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
      what = Text::TransferRefused;
      break;
    case QNetworkReply::HostNotFoundError:
      what = Text::TransferHostNotFound;
      break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
      what = Text::TransferTimedOut;
      advice = Text::AdviceTryLater;
      break;
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::InsecureRedirectError:
      what = Text::TransferCertificate;
      advice = Text::AdviceCheckCertificate;
      break;
    case QNetworkReply::RemoteHostClosedError:
      what = Text::TransferClosed;
      advice = Text::AdviceTryLater;
      break;
    default:
      if (error >= QNetworkReply::ProxyConnectionRefusedError &&
          error <= QNetworkReply::UnknownProxyError) {
        what = Text::TransferProxy;
      }
      break;
  }
  QString text = ExtraText(what) + QLatin1Char(' ') + server;
  if (what == Text::TransferFailed || what == Text::TransferProxy) {
    // Named by the network layer's symbol, which reads the same in every language.
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    text += QStringLiteral(" (") +
            (key != nullptr ? QString::fromLatin1(key) : QString::number(error)) + QLatin1Char(')');
  }
  return text + QLatin1Char('\n') + ExtraText(advice);
}

// ---------------------------------------------------------------------------- frame

TTransferForm::TTransferForm(QWidget* parent, store::TSdrDataBase& db, int caption)
    : QDialog(parent), db_(db) {
  setWindowTitle(T(caption));
  setModal(true);
  setFont(QGuiApplication::font());

  auto* group = new QGroupBox(this);
  progress_ = new QProgressBar(group);
  progress_->setObjectName(QStringLiteral("Progress"));
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  status_ = new QLabel(T(caption), group);
  status_->setObjectName(QStringLiteral("StatusLine"));
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  status_->setFixedWidth(340);
  status_->setMinimumHeight(2 * status_->fontMetrics().lineSpacing());
  auto* inner = new QVBoxLayout(group);
  inner->addWidget(progress_);
  inner->addWidget(status_);

  close_ = new QPushButton(T(88), this);
  close_->setObjectName(QStringLiteral("Close"));
  close_->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(close_);
  buttons->addStretch(1);

  auto* v = new QVBoxLayout(this);
  v->addWidget(group);
  v->addLayout(buttons);
  v->setSizeConstraint(QLayout::SetFixedSize);

  manager_ = new QNetworkAccessManager(this);
  connect(close_, &QPushButton::clicked, this, &TTransferForm::reject);
}

TTransferForm::~TTransferForm() {
  closing_ = true;
  if (lookup_ != -1) QHostInfo::abortHostLookup(lookup_);
  if (reply_) reply_->abort();
}

void TTransferForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  gui::CentreOnOwnersScreen(this);
  if (started_) return;
  started_ = true;
  // The work starts once the dialog is on the screen, from its own event loop.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!closing_) Start();
      },
      Qt::QueuedConnection);
}

void TTransferForm::reject() {
  closing_ = true;
  if (lookup_ != -1) {
    QHostInfo::abortHostLookup(lookup_);
    lookup_ = -1;
  }
  if (reply_) reply_->abort();
  QDialog::reject();
}

void TTransferForm::Finish() {
  closing_ = true;
  QDialog::accept();
}

void TTransferForm::SetStatus(const QString& text) {
  status_->setText(text);
  // A failure's lines (what failed, the server, what to do) may need more than the two
  // lines the status has room for: the dialog grows at once, before a box covers it.
  const QRect needed = status_->fontMetrics().boundingRect(QRect(0, 0, status_->width(), 1 << 16),
                                                           Qt::TextWordWrap | Qt::AlignLeft, text);
  status_->setFixedHeight(std::max(2 * status_->fontMetrics().lineSpacing(), needed.height()));
  // From the group box up, at once: its layout first, then the dialog's fixed size.
  status_->parentWidget()->layout()->activate();
  layout()->activate();
}

void TTransferForm::ProgressFull() {
  progress_->setRange(0, 1);
  progress_->setValue(1);
}

void TTransferForm::ErrorBox(const QString& text, const char* name) {
  QMessageBox box(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
  box.setObjectName(QString::fromLatin1(name));
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TTransferForm::InfoBox(const QString& text, const char* name) {
  QMessageBox box(QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
  box.setObjectName(QString::fromLatin1(name));
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool TTransferForm::Ask(const QString& text, const char* name) {
  QMessageBox box(QMessageBox::Question, windowTitle(), text, QMessageBox::Yes | QMessageBox::No,
                  this);
  box.setObjectName(QString::fromLatin1(name));
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

bool TTransferForm::ReportFailure(const TransferResult& result, const char* name) {
  if (result.status == 200) return false;
  if (result.status == 0) {
    ErrorBox(T(93) + QLatin1Char(' ') + result.error, name);
  } else if (result.status == 500) {
    // What failed and what to do follow the standard line.
    ErrorBox(result.error.isEmpty() ? T(89) : T(89) + QLatin1Char('\n') + result.error, name);
  } else {
    ErrorBox(T(93) + QLatin1Char(' ') + HttpStatusText(result.status), name);
  }
  return true;
}

void TTransferForm::Get(const QString& path, const QUrlQuery& query, std::int64_t maxBytes,
                        std::function<void(const TransferResult&)> done) {
  const QString host = QString::fromStdString(db_.ReadString(keys::UpdateHost));
  std::optional<QUrl> url = BaseUrl(host);
  if (!url) {
    ErrorBox(ExtraText(lang::ExtraText::TransferBadHost) + QLatin1Char(' ') + host,
             "TransferSetupBox");
    Finish();
    return;
  }
  url->setPath(url->path() + path);
  if (!query.isEmpty()) url->setQuery(query);
  server_ = ServerOf(*url);

  QList<QSslCertificate> extraCas;
  const QString caFile = QString::fromStdString(db_.ReadString(keys::UpdateCaFile));
  if (!caFile.isEmpty()) {
    // The setting lives in the database the service user can write: an authority is taken
    // only from a file that no other user than root (or this program's user) can change.
    platform::TrustedOpen opened =
        platform::OpenTrustedFile(QFile::encodeName(caFile).toStdString());
    if (opened.Untrusted()) {
      ErrorBox(ExtraText(lang::ExtraText::TransferCaFileNotTrusted) + QLatin1Char(' ') + caFile +
                   QLatin1Char('\n') + ExtraText(lang::ExtraText::AdviceCaFileTrusted),
               "TransferSetupBox");
      Finish();
      return;
    }
    if (opened) {
      QFile in;
      if (in.open(opened.fd.get(), QIODevice::ReadOnly)) {
        extraCas = QSslCertificate::fromData(in.read(kMaxCaFileBytes), QSsl::Pem);
      }
    }
    if (extraCas.isEmpty()) {
      ErrorBox(ExtraText(lang::ExtraText::TransferBadCaFile) + QLatin1Char(' ') + caFile,
               "TransferSetupBox");
      Finish();
      return;
    }
  }

  total_ = 0;
  maxBytes_ = maxBytes;
  tooLarge_ = false;
  lastLine_.invalidate();
  progress_->setRange(0, 100);
  progress_->setValue(0);
  SetStatus(QStringLiteral("Resolving: ") + url->host());
  const QUrl target = *url;
  lookup_ = QHostInfo::lookupHost(
      url->host(), this, [this, target, extraCas, done](const QHostInfo& info) {
        lookup_ = -1;
        if (closing_) return;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
          const QString text =
              TransferErrorText(QNetworkReply::HostNotFoundError, ServerOf(target));
          SetStatus(text);
          done({500, {}, text});
          return;
        }
        const QString address = info.addresses().first().toString();
        SetStatus(QStringLiteral("Resolving: ") + address);
        Request(target, extraCas, address, done);
      });
}

void TTransferForm::SetTransferTimeout(int ms) {
  transferTimeoutMs = ms;
}

void TTransferForm::Request(const QUrl& url, const QList<QSslCertificate>& extraCas,
                            const QString& address,
                            std::function<void(const TransferResult&)> done) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Mozilla/5.0"));
  request.setTransferTimeout(transferTimeoutMs);
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  // Added to the system's authorities; peer verification stays as the default demands.
  if (!extraCas.isEmpty()) ssl.addCaCertificates(extraCas);
  request.setSslConfiguration(ssl);

  QNetworkReply* reply = manager_->get(request);
  reply_ = reply;
  const QString peer = address + QLatin1Char(':') + QString::number(url.port(443));
  // "Connect:" lasts only while connecting: the network layer does not say when the
  // connection is made, so the process's sockets are looked at until it is, and a server
  // that takes the connection and stays silent is seen waited for.
  auto* connecting = new QTimer(reply);
  connecting->setInterval(kConnectPollMs);
  connect(connecting, &QTimer::timeout, this,
          [this, connecting, host = QHostAddress(address), port = url.port(443), peer] {
            if (!ConnectedTo(host, static_cast<quint16>(port))) return;
            connecting->stop();
            SetStatus(ExtraText(lang::ExtraText::StatusWaitingForAnswer) + QLatin1Char(' ') + peer);
          });
  connect(reply, &QNetworkReply::socketStartedConnecting, this, [this, peer, connecting] {
    SetStatus(QStringLiteral("Connect: ") + peer);
    connecting->start();
  });
  connect(reply, &QNetworkReply::requestSent, this, [this, connecting] {
    connecting->stop();
    SetStatus(QStringLiteral("Send request"));
  });
  connect(reply, &QNetworkReply::downloadProgress, this, &TTransferForm::Received);
  // The status line says what failed in the window's language, not the network layer's
  // English.
  const QString server = ServerOf(url);
  connect(reply, &QNetworkReply::errorOccurred, this,
          [this, server, connecting](QNetworkReply::NetworkError error) {
            connecting->stop();
            if (!closing_) SetStatus(TransferErrorText(error, server));
          });
  connect(reply, &QNetworkReply::finished, this, [this, reply, done, server, connecting] {
    connecting->stop();
    reply->deleteLater();
    if (reply_ == reply) reply_ = nullptr;
    if (closing_) return;
    TransferResult result;
    if (tooLarge_) {
      result.status = 0;
      result.error =
          ExtraText(lang::ExtraText::TransferTooLarge) + QLatin1Char(' ') + SizeText(maxBytes_);
      done(result);
      return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Errors below 200 are the connection's own (refused, closed early, TLS, time-out):
    // whatever status came before them, the answer is incomplete.
    const bool connectionFailed = error > QNetworkReply::NoError && error < 200;
    if (!connectionFailed && code.isValid() && code.toInt() > 0) {
      result.status = code.toInt();
      result.body = reply->readAll();
    } else if (error == QNetworkReply::OperationCanceledError ||
               error == QNetworkReply::TimeoutError) {
      // The time-out ran out (the user's Close returned above): a server that took the
      // connection and never answered is no connection that failed.
      result.status = 0;
      result.error = ExtraText(lang::ExtraText::TransferTimedOut) + QLatin1Char(' ') + server;
    } else {
      result.status = 500;
      result.error = TransferErrorText(error, server);
    }
    done(result);
  });
}

void TTransferForm::Received(qint64 received, qint64 size) {
  total_ = received;
  if (tooLarge_) return;
  if (received > maxBytes_ || size > maxBytes_) {
    // Aborted from the event loop, not from inside the reply's own signal.
    tooLarge_ = true;
    QMetaObject::invokeMethod(reply_.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    return;
  }
  if (size <= 0) return;
  progress_->setRange(0, 1000);
  progress_->setValue(static_cast<int>(std::clamp<qint64>(received * 1000 / size, 0, 1000)));
  if (lastLine_.isValid() && lastLine_.elapsed() < kLineIntervalMs) return;
  lastLine_.start();
  const qint64 percent =
      qRound64(100.0 * static_cast<double>(received) / static_cast<double>(size));
  SetStatus(QStringLiteral("Downloading: ") + SizeText(received) + QStringLiteral(" (") +
            QString::number(percent) + QStringLiteral("%)"));
}

// ---------------------------------------------------------------------------- update list

TUpdateServerForm::TUpdateServerForm(QWidget* parent, store::TSdrDataBase& db)
    : TTransferForm(parent, db, 85) {
  setObjectName(QStringLiteral("UpdateServerForm"));
}

void TUpdateServerForm::Start() {
  QUrlQuery query;
  query.addQueryItem(
      QStringLiteral("time"),
      QLatin1Char('-') + QString::fromStdString(db_.ReadString(keys::CommonServerTime.name, "0")));
  Get(QStringLiteral("/sdrlist.php"), query, kMaxListBytes,
      [this](const TransferResult& result) { Received(result); });
}

void TUpdateServerForm::Received(const TransferResult& result) {
  if (ReportFailure(result, "UpdateErrorBox")) {
    Finish();
    return;
  }
  if (result.body.isEmpty()) {
    InfoBox(T(94), "UpdateInfoBox");
    Finish();
    return;
  }
  ProgressFull();
  SetStatus(QStringLiteral("Load list"));
  // The whole document is read before anything changes.
  const store::CommonListResult parsed = store::ParseCommonList(
      std::string_view(result.body.constData(), static_cast<std::size_t>(result.body.size())));
  switch (parsed.status) {
    case store::CommonListStatus::Malformed:
      // The dialog stays open with the message until the user closes it.
      // The parser's account stands quoted: it names the place, in no language of ours.
      ErrorBox(ExtraText(lang::ExtraText::ListUnreadable) + QLatin1Char(' ') + Server() +
                   QStringLiteral(" \u201c") + QString::fromStdString(parsed.error) +
                   QStringLiteral("\u201d\n") + ExtraText(lang::ExtraText::AdviceListUnreadable),
               "UpdateErrorBox");
      return;
    case store::CommonListStatus::NoList:
      // Nothing changes; an answer that is no list is said, not passed over.
      ErrorBox(ExtraText(lang::ExtraText::UpdateNoList), "UpdateErrorBox");
      Finish();
      return;
    case store::CommonListStatus::Ok:
      break;
  }
  if (parsed.list.servers.empty()) {
    // No server could be taken (all refused, or none sent): replacing the list would empty
    // it, so the old list and its stamp stay, and the refusals are named.
    ErrorBox(ExtraText(lang::ExtraText::UpdateNothingTaken) + QLatin1Char(' ') + Server() +
                 RefusalLines(parsed.refused),
             "UpdateErrorBox");
    Finish();
    return;
  }
  SetStatus(QStringLiteral("Read list"));
  const int count = static_cast<int>(std::min<std::size_t>(parsed.list.servers.size(), 1 << 30));
  Progress()->setRange(0, std::max(count, 1));
  Progress()->setValue(0);
  try {
    // Rows and stamp in one transaction: an error keeps the old list and stamp.
    store::StoreCommonList(db_, parsed.list);
  } catch (const std::exception& e) {
    // A damaged file is repaired on the Database page; anything else is the disk or the
    // file's rights, with the engine's words quoted.
    QString text = ExtraText(lang::ExtraText::ListNotStored) + QLatin1Char(' ') + Server();
    if (IsDamagedFile(e)) {
      text += QLatin1Char('\n') + DatabaseErrorText(e);
    } else {
      text += QStringLiteral(" \u201c") + QString::fromUtf8(e.what()) + QStringLiteral("\u201d\n") +
              ExtraText(lang::ExtraText::AdviceListNotStored);
    }
    ErrorBox(text, "UpdateErrorBox");
    return;
  }
  Progress()->setValue(std::max(count, 1));
  if (!parsed.refused.empty()) {
    InfoBox(ExtraText(lang::ExtraText::UpdateRefused) + RefusalLines(parsed.refused),
            "UpdateRefusedBox");
  }
  Finish();
}

}  // namespace sdr::config
