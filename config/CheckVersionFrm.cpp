#include "config/CheckVersionFrm.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Version.h"
#include "common/Paths.h"
#include "common/SettingsKeys.h"
#include "config/EntryRefusal.h"
#include "config/FileDialogs.h"
#include "gui/ErrorText.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;

const QString kVersionPath = QStringLiteral("/download/version/sdr.txt");
const QString kPackageName = QStringLiteral("Sundrel.deb");
const QString kPackagePath = QStringLiteral("/download/") + kPackageName;
constexpr std::int64_t kMaxVersionBytes = 64 << 10;
constexpr std::int64_t kMaxPackageBytes = std::int64_t{256} << 20;
constexpr std::int64_t kMaxSignatureBytes = 4 << 10;

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// A whole decimal number from 0 to 65535.
std::optional<std::uint16_t> VersionPart(const QByteArray& text) {
  if (text.isEmpty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The answer as the message quotes it: its first line, at most 64 characters.
QString QuotedAnswer(const QByteArray& body) {
  const QByteArray text = body.trimmed();
  QString line =
      QString::fromUtf8(text.left(text.indexOf('\n') < 0 ? text.size() : text.indexOf('\n')))
          .trimmed();
  if (line.size() > 64) line = line.left(64) + QChar(0x2026);
  return QStringLiteral("\u201c") + line + QStringLiteral("\u201d");
}

bool IsHex(const QByteArray& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

QString PackageFilter() {
  const QMimeType type =
      QMimeDatabase().mimeTypeForFile(kPackageName, QMimeDatabase::MatchExtension);
  QString name = type.isDefault() ? QString() : type.comment();
  name.remove(QLatin1Char('(')).remove(QLatin1Char(')')).remove(QLatin1Char(';'));
  return name.trimmed() + QStringLiteral(" (*.deb)");
}

QString NotSavedText(const QString& file, int error) {
  return ExtraText(lang::ExtraText::PackageNotSaved) + QLatin1Char(' ') + file + QLatin1Char('\n') +
         gui::SystemErrorText(error) + QLatin1Char('\n') +
         ExtraText(lang::ExtraText::AdviceSavePackage);
}

// Creates the private folder, or checks that the existing one is ours and closed to
// everyone else.
QString PrivateFolder(QString& error) {
  const std::filesystem::path folder = UpdateFolder();
  const std::string path = folder.string();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = NotSavedText(QString::fromStdString(path), errno);
    return {};
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::chmod(path.c_str(), 0700) != 0) {
    error = ExtraText(lang::ExtraText::UpdateFolderNotPrivate) + QLatin1Char(' ') +
            QString::fromStdString(path) + QLatin1Char('\n') +
            ExtraText(lang::ExtraText::AdviceUpdateFolder);
    return {};
  }
  return QString::fromStdString(path);
}

// Writes a copy beside `file` and moves it into place, so the file is either whole or as
// it was. 0, or the errno of the step that failed: the window says it in its own words.
int WriteWhole(const QString& file, const QByteArray& data, mode_t mode) {
  const std::filesystem::path target(QFile::encodeName(file).toStdString());
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  qsizetype done = 0;
  while (error == 0 && done < data.size()) {
    const ssize_t n =
        ::write(fd, data.constData() + done, static_cast<std::size_t>(data.size() - done));
    if (n < 0 && errno != EINTR) error = errno;
    if (n == 0) error = EIO;
    if (n > 0) done += n;
  }
  if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

}  // namespace

QString TVersion::Text() const {
  return QStringLiteral("%1.%2.%3.%4").arg(part[0]).arg(part[1]).arg(part[2]).arg(part[3]);
}

std::optional<TVersion> ParseVersion(const QByteArray& body) {
  // White space and line ends around the text (`echo` writes one) never change the version.
  const QList<QByteArray> parts = body.trimmed().split('.');
  if (parts.size() > 4) return std::nullopt;
  TVersion version;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const std::optional<std::uint16_t> part = VersionPart(parts[i]);
    if (!part) return std::nullopt;
    version.part[static_cast<std::size_t>(i)] = *part;
  }
  return version;
}

TVersion RunningVersion() {
  return ParseVersion(QByteArrayLiteral(SDR_VERSION)).value_or(TVersion{});
}

std::optional<QByteArray> DecodeKeyBytes(const QByteArray& text, int size) {
  if (text.size() == size) return text;
  const QByteArray trimmed = text.trimmed();
  if (trimmed.size() == 2 * size && IsHex(trimmed)) return QByteArray::fromHex(trimmed);
  const auto decoded =
      QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
  if (decoded && decoded.decoded.size() == size) return decoded.decoded;
  return std::nullopt;
}

bool VerifySignature(const QByteArray& data, const QByteArray& signature,
                     const QByteArray& publicKey) {
  if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      sodium_init() < 0) {
    return false;
  }
  return crypto_sign_verify_detached(
             reinterpret_cast<const unsigned char*>(signature.constData()),
             reinterpret_cast<const unsigned char*>(data.constData()),
             static_cast<unsigned long long>(data.size()),
             reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

std::filesystem::path UpdateFolder() {
  return paths::DataDir() / "updates";
}

QString PackageTool() {
  const char* configured = std::getenv("SUNDREL_PACKAGE_TOOL");
  if (configured != nullptr && configured[0] == '/') return QString::fromLocal8Bit(configured);
  return QStringLiteral("/usr/bin/apt-get");
}

QStringList PackageToolArguments(const QString& file) {
  // No terminal to confirm on: "--yes" lets apt-get add the dependencies it needs.
  return {QStringLiteral("install"), QStringLiteral("--yes"), file};
}

// ---------------------------------------------------------------------------- dialog

TCheckVersionForm::TCheckVersionForm(QWidget* parent, store::TSdrDataBase& db)
    : TTransferForm(parent, db, 5), running_(RunningVersion()) {
  setObjectName(QStringLiteral("CheckVersionForm"));
}

void TCheckVersionForm::Start() {
  Get(kVersionPath, {}, kMaxVersionBytes,
      [this](const TransferResult& result) { VersionReceived(result); });
}

void TCheckVersionForm::VersionReceived(const TransferResult& result) {
  if (ReportFailure(result, "VersionErrorBox")) {
    Finish();
    return;
  }
  ProgressFull();
  const std::optional<TVersion> read = ParseVersion(result.body);
  if (!read || read->IsZero()) {
    // Said as such: an answer that is no version is not "no newer version".
    ErrorBox(T(93) + QLatin1Char(' ') + ExtraText(lang::ExtraText::VersionUnreadable) +
                 QLatin1Char(' ') + Server() + QLatin1Char(' ') + QuotedAnswer(result.body),
             "VersionErrorBox");
    Finish();
    return;
  }
  const TVersion newest = *read;
  if (newest <= running_) {
    InfoBox(T(90), "VersionInfoBox");
    Finish();
    return;
  }
  if (!Ask(QString::fromStdString(lang::LangTextWith(91, newest.Text().toStdString())),
           "VersionQuestion")) {
    Finish();
    return;
  }
  chosen_ = ChooseFile();
  // Cancel: the dialog stays open with its status line until the user closes it.
  if (chosen_.isEmpty()) return;
  Get(kPackagePath, {}, kMaxPackageBytes, [this](const TransferResult& r) { PackageReceived(r); });
}

QString TCheckVersionForm::ChooseFile() {
  QFileDialog dialog(this);
  dialog.setObjectName(QStringLiteral("SavePackageDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(PackageFilter());
  dialog.setOption(QFileDialog::DontResolveSymlinks, true);
  dialog.setDirectory(DesktopFolder());
  dialog.selectFile(kPackageName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return QFileInfo(dialog.selectedFiles().first()).absoluteFilePath();
}

void TCheckVersionForm::PackageReceived(const TransferResult& result) {
  if (ReportFailure(result, "VersionErrorBox")) {
    Finish();
    return;
  }
  if (result.body.isEmpty()) {
    ErrorBox(T(93), "VersionErrorBox");
    Finish();
    return;
  }
  package_ = result.body;
  Get(kPackagePath + QStringLiteral(".sig"), {}, kMaxSignatureBytes,
      [this](const TransferResult& r) { SignatureReceived(r); });
}

void TCheckVersionForm::Refuse(const QString& why) {
  SetStatus(ExtraText(lang::ExtraText::StatusPackageRefused));
  ErrorBox(ExtraText(lang::ExtraText::PackageRefused) + QLatin1Char('\n') + why,
           "SignatureErrorBox");
  package_.clear();
  Finish();
}

void TCheckVersionForm::SignatureReceived(const TransferResult& result) {
  if (result.status != 200) {
    QString reason = HttpStatusText(result.status);
    if (result.status == 500) reason = T(89);
    if (result.status == 0) reason = result.error;
    Refuse(ExtraText(lang::ExtraText::SignatureNotFetched) + QLatin1Char(' ') + reason);
    return;
  }
  const QString keyText = QString::fromStdString(db_.ReadString(keys::UpdatePublicKey));
  const std::optional<QByteArray> key =
      DecodeKeyBytes(keyText.toLatin1(), crypto_sign_PUBLICKEYBYTES);
  if (!key) {
    Refuse(ExtraText(lang::ExtraText::PublicKeyInvalid));
    return;
  }
  const std::optional<QByteArray> signature = DecodeKeyBytes(result.body, crypto_sign_BYTES);
  if (!signature || !VerifySignature(package_, *signature, *key)) {
    Refuse(ExtraText(lang::ExtraText::SignatureMismatch));
    return;
  }
  SetStatus(ExtraText(lang::ExtraText::StatusSignatureVerified));
  if (!Keep(package_)) {
    Finish();
    return;
  }
  package_.clear();
  if (!Ask(T(92), "InstallQuestion")) {
    Finish();
    return;
  }
  Install();
  Finish();
}

bool TCheckVersionForm::Keep(const QByteArray& bytes) {
  QString error;
  const QString folder = PrivateFolder(error);
  if (folder.isEmpty()) {
    ErrorBox(error, "VersionErrorBox");
    return false;
  }
  const QString file = folder + QLatin1Char('/') + kPackageName;
  for (const QString& target : {file, chosen_}) {
    if (const int failure = WriteWhole(target, bytes, 0644); failure != 0) {
      ErrorBox(NotSavedText(target, failure), "VersionErrorBox");
      return false;
    }
  }
  saved_ = file;
  return true;
}

void TCheckVersionForm::Install() {
  // The private copy is installed: the chosen file lies in a folder others may write to.
  const QString folder = QFileInfo(saved_).absolutePath();
  const QString log = folder + QStringLiteral("/install.log");
  QProcess process;
  process.setProgram(PackageTool());
  process.setArguments(PackageToolArguments(saved_));
  process.setWorkingDirectory(folder);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(log, QIODevice::Append);
  process.setStandardErrorFile(log, QIODevice::Append);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
  process.setProcessEnvironment(environment);
  if (!process.startDetached()) {
    // QProcess words its failure in English only: the reason is asked of the system.
    const QByteArray program = QFile::encodeName(process.program());
    QString why = process.program();
    if (::access(program.constData(), X_OK) != 0) {
      const int error = errno;
      why = error == ENOENT || error == ENOTDIR
                ? ExtraText(lang::ExtraText::ProgramMissing) + QLatin1Char(' ') + process.program()
                : process.program() + QStringLiteral(": ") + gui::SystemErrorText(error);
    }
    ErrorBox(ExtraText(lang::ExtraText::InstallNotStarted) + QLatin1Char('\n') + why +
                 QLatin1Char('\n') + ExtraText(lang::ExtraText::AdviceInstallByHand) +
                 QLatin1Char(' ') + saved_,
             "VersionErrorBox");
  }
}

void ShowCheckVersion(QWidget* owner, store::TSdrDataBase& db) {
  TCheckVersionForm form(owner, db);
  form.exec();
}

}  // namespace sdr::config
