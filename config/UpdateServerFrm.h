#pragma once
// The two small dialogs that talk to the maker's web server share one frame: a progress
// bar and a two-line status line in a group box, and "Close", which aborts a transfer
// under way. TTransferForm runs one GET at a time on the address of UpdateHost (https
// only; certificates are always verified, against the system's authorities and the ones
// of UpdateCaFile, a file taken only where no other user than root can change it).
// TUpdateServerForm replaces the common server list with the one the server offers; the replacement
// is one transaction that starts only after the whole document was read, so a failed or broken
// update leaves the old list and its stamp, and so does a list of which no server can be taken.

#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <cstdint>
#include <functional>

class QLabel;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::config {

// A byte count as the progress line shows it: below 1000 "512 Bytes", else divided by
// 1024 up to four times until below 1000, two decimals: "1.50 KB", " MB", " GB", " TB".
QString SizeText(std::int64_t bytes);

// A failed transfer in the window's language: what failed, the server ("host:port"), and
// on a second line what to do. The network layer's own text is English.
QString TransferErrorText(QNetworkReply::NetworkError error, const QString& server);
// An answer other than 200: "The update server answered with the HTTP status: 404".
QString HttpStatusText(int status);

// The outcome of one GET. Status 500 stands for every failure to get an answer at all
// (no connection, name unknown, certificate refused, time-out, aborted), as the web
// server's own 500 does.
// Status 0: the answer was larger than the request allows; `error` says so.
struct TransferResult {
  int status = 500;
  QByteArray body;
  QString error;  // what failed and what to do, in the window's language
};

class TTransferForm : public QDialog {
  Q_OBJECT

 public:
  // `caption`: string number of the caption and the first status line.
  TTransferForm(QWidget* parent, store::TSdrDataBase& db, int caption);
  ~TTransferForm() override;

  QProgressBar* Progress() const { return progress_; }
  QLabel* Status() const { return status_; }
  QPushButton* CloseButton() const { return close_; }
  bool Transferring() const { return !reply_.isNull() || lookup_ != -1; }

  // "Close" and every other way of closing: aborts a transfer under way and closes.
  void reject() override;

  // How long a transfer may take before it ends as unanswered (90 s; tests shorten it).
  static void SetTransferTimeout(int ms);

 protected:
  // The dialog's work, started once right after it became visible.
  virtual void Start() = 0;
  void showEvent(QShowEvent* event) override;

  // GET <UpdateHost><path>?<query>, at most `maxBytes` of answer. `done` runs with the
  // result unless the dialog was closed meanwhile. A bad UpdateHost or UpdateCaFile ends
  // in an error box naming the setting, and the dialog closes.
  void Get(const QString& path, const QUrlQuery& query, std::int64_t maxBytes,
           std::function<void(const TransferResult&)> done);

  // Boxes owned by the dialog, titled with its caption.
  void ErrorBox(const QString& text, const char* name);
  void InfoBox(const QString& text, const char* name);
  bool Ask(const QString& text, const char* name);
  void SetStatus(const QString& text);
  void ProgressFull();
  // "host:port" of the last request, as the messages name the server.
  const QString& Server() const { return server_; }
  // Ends the dialog's work: closes it.
  void Finish();
  // The outcome's standard message: string 89 for no answer with what failed and what to
  // do, string 93 with the HTTP status for any other status than 200 (with the reason for
  // an answer too large). False when the status was
  // 200 and nothing was shown.
  bool ReportFailure(const TransferResult& result, const char* name);

  store::TSdrDataBase& db_;

 private:
  void Request(const QUrl& url, const QList<QSslCertificate>& extraCas, const QString& address,
               std::function<void(const TransferResult&)> done);
  void Received(qint64 received, qint64 size);

  QProgressBar* progress_;
  QLabel* status_;
  QPushButton* close_;
  QNetworkAccessManager* manager_;
  QPointer<QNetworkReply> reply_;
  int lookup_ = -1;
  bool started_ = false;
  bool closing_ = false;
  QString server_;
  std::int64_t total_ = 0;
  std::int64_t maxBytes_ = 0;
  bool tooLarge_ = false;
  QElapsedTimer lastLine_;
};

class TUpdateServerForm : public TTransferForm {
  Q_OBJECT

 public:
  TUpdateServerForm(QWidget* parent, store::TSdrDataBase& db);

 protected:
  void Start() override;

 private:
  void Received(const TransferResult& result);
};

}  // namespace sdr::config
