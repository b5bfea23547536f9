/*
 * Checks the server for a newer version and, when the user agrees, downloads, verifies and
 * installs the package, one transfer at a time. Start asks for the version text, and each Get
 * callback runs the next step: VersionReceived, then PackageReceived, then SignatureReceived.
 * Every branch that stops calls Finish. The package bytes wait in package_ until the signature
 * arrives, and a signature that verifies with one of the update keys sends them through Keep to a
 * private folder and to the file the user chose. Keep leaves the folder and the kept file open in
 * folder_ and kept_, and Install uses those, the signature and the key to check the file again
 * before the package tool is started.
 */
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
#include "platform/TrustedPath.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;

const QString kVersionPath = QStringLiteral("/download/version/sdr.txt");
const QString kPackageName = QStringLiteral("Sundrel.deb");
// The signature is fetched from this path with ".sig" added.
const QString kPackagePath = QStringLiteral("/download/") + kPackageName;
// Largest answers taken from Get: 64 << 10 = 65536 bytes for the version text, 256 << 20 =
// 268435456 for the package and 4 << 10 = 4096 for the signature. ReadBack uses the package limit
// again when the kept file is read back.
constexpr std::int64_t kMaxVersionBytes = 64 << 10;
constexpr std::int64_t kMaxPackageBytes = std::int64_t{256} << 20;
constexpr std::int64_t kMaxSignatureBytes = 4 << 10;

// The string at `index` of the current language, as a QString.
QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// A whole decimal number from 0 to 65535.
std::optional<std::uint16_t> VersionPart(const QByteArray& text) {
  // At most five digits keep the sum within 99999, so the uint32 cannot overflow. "70000" passes
  // this test but stops at the range check below, and "1a" gives nothing.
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
  // The body is trimmed first, so one that starts with blank lines quotes its first non-empty
  // line. A line of 80 characters is cut to 64 and ends in an ellipsis.
  const QByteArray text = body.trimmed();
  QString line =
      QString::fromUtf8(text.left(text.indexOf('\n') < 0 ? text.size() : text.indexOf('\n')))
          .trimmed();
  if (line.size() > 64) line = line.left(64) + QChar(0x2026);
  return QStringLiteral("\u201c") + line + QStringLiteral("\u201d");
}

QString PackageFilter() {
  // The description comes from the MIME database by the ".deb" extension alone; an unknown type
  // gives no description and leaves just the pattern.
  const QMimeType type =
      QMimeDatabase().mimeTypeForFile(kPackageName, QMimeDatabase::MatchExtension);
  QString name = type.isDefault() ? QString() : type.comment();
  // QFileDialog would read brackets and semicolons as filter syntax, so they are taken out of the
  // description.
  name.remove(QLatin1Char('(')).remove(QLatin1Char(')')).remove(QLatin1Char(';'));
  return name.trimmed() + QStringLiteral(" (*.deb)");
}

// Three lines: what failed with the file, the system's words for `error`, and advice.
QString NotSavedText(const QString& file, int error) {
  return ExtraText(lang::ExtraText::PackageNotSaved) + QLatin1Char(' ') + file + QLatin1Char('\n') +
         gui::SystemErrorText(error) + QLatin1Char('\n') +
         ExtraText(lang::ExtraText::AdviceSavePackage);
}

QString FolderNotPrivateText(const std::filesystem::path& folder) {
  return ExtraText(lang::ExtraText::UpdateFolderNotPrivate) + QLatin1Char(' ') +
         QString::fromStdString(folder.string()) + QLatin1Char('\n') +
         ExtraText(lang::ExtraText::AdviceUpdateFolder);
}

// The private folder, made when missing: it and every folder above it closed to other
// users (platform/TrustedPath.h), the folder itself this user's, 0700.
platform::UniqueFd PrivateFolder(QString& error) {
  const std::filesystem::path folder = UpdateFolder();
  // The folder is opened and, by the second argument, made with 0700 when missing.
  platform::TrustedOpen opened = platform::OpenTrustedFolder(folder, true, 0700);
  struct stat st {};
  // An open that succeeded is still refused when the folder cannot be examined, belongs to another
  // user or cannot be set to 0700. Each of these cases is reported as an owner problem, so the
  // message says the folder is not private.
  if (opened && (::fstat(opened.fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
                 ::fchmod(opened.fd.get(), 0700) != 0)) {
    opened.problem = platform::TrustProblem::Owner;
  }
  if (!opened) {
    // Only a System problem carries an errno, reported as a file not saved at opened.at; every
    // other problem is worded as a folder that is not private.
    error = opened.problem == platform::TrustProblem::System
                ? NotSavedText(QString::fromStdString(opened.at.string()), opened.error)
                : FolderNotPrivateText(opened.at);
    return {};
  }
  return std::move(opened.fd);
}

// Writes all of `data` to `fd`: 0, or the errno of the write that failed.
int WriteAll(int fd, const QByteArray& data) {
  // A short write continues from where it stopped and EINTR retries. A write of 0 bytes ends with
  // EIO rather than looping forever.
  qsizetype done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::write(fd, data.constData() + done, static_cast<std::size_t>(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += n;
  }
  return 0;
}

// The whole file behind `fd`, read from its start; nothing when it cannot be read or is
// larger than any package taken.
std::optional<QByteArray> ReadBack(int fd, std::int64_t limit) {
  // pread reads at its own offset, so the file position of `fd`, moved by earlier writes, does not
  // matter. The limit is tested after each append: a file of exactly `limit` bytes is returned,
  // and one byte more gives nothing.
  QByteArray bytes;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, n);
    at += n;
    if (bytes.size() > limit) return std::nullopt;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // Device and inode identify a file whatever path leads to it, so two stats compare equal only
  // for the same file.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The key files as the refusals name them, joined by ", ".
QString FileList(const std::vector<std::filesystem::path>& files) {
  QStringList names;
  for (const auto& file : files) names << QString::fromStdString(file.string());
  return names.join(QStringLiteral(", "));
}

// One line for each key file passed over, saying why.
QString PassedOverLines(const UpdateKeys& keys) {
  // Each line starts with a line end, so the result can be appended directly after a message.
  QString lines;
  for (const PassedOverKeyFile& file : keys.passedOver) {
    lines += QLatin1Char('\n') +
             ExtraText(file.untrusted ? lang::ExtraText::KeyFileNotTrusted
                                      : lang::ExtraText::KeyFileNoKey) +
             QLatin1Char(' ') + QString::fromStdString(file.file.string());
  }
  return lines;
}

// Writes a copy beside `file` and moves it into place, so the file is either whole or as
// it was. 0, or the errno of the step that failed: the window says it in its own words.
int WriteWhole(const QString& file, const QByteArray& data, mode_t mode) {
  // The copy is named ".<name>.XXXXXX" in the target's own folder, so rename stays within one file
  // system and replaces the target in one step. For /home/u/Desktop/a.deb, mkostemp makes a name
  // such as /home/u/Desktop/.a.deb.k3Zq9p.
  const std::filesystem::path target(QFile::encodeName(file).toStdString());
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = WriteAll(fd, data);
  // Each step runs only if all before it succeeded, so `error` keeps the first failure. close
  // always runs, and the copy is unlinked on any failure so no partial file stays beside the
  // target.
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
  // "2.1" gives the parts "2" and "1", and the missing two stay 0 from TVersion's zeroed start,
  // making 2.1.0.0. ".5" starts with an empty part, which VersionPart refuses.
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

std::filesystem::path UpdateFolder() {
  return paths::PackageCacheDir();
}

QString PackageTool() {
  // Only an absolute path is taken; an unset or relative value falls back to apt-get.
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
  // The first of three transfers; each callback starts the next one.
  Get(kVersionPath, {}, kMaxVersionBytes,
      [this](const TransferResult& result) { VersionReceived(result); });
}

void TCheckVersionForm::VersionReceived(const TransferResult& result) {
  // When ReportFailure returns true, the transfer failed and the dialog ends here.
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
  // The target file is chosen before the package is fetched, so nothing is downloaded when the
  // user cancels.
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
  // A successful answer with no body is taken as a failure.
  if (result.body.isEmpty()) {
    ErrorBox(T(93), "VersionErrorBox");
    Finish();
    return;
  }
  // Held in memory, unverified, until its signature arrives.
  package_ = result.body;
  Get(kPackagePath + QStringLiteral(".sig"), {}, kMaxSignatureBytes,
      [this](const TransferResult& r) { SignatureReceived(r); });
}

// The unverified bytes are dropped and the dialog ends with the reason.
void TCheckVersionForm::Refuse(const QString& why) {
  SetStatus(ExtraText(lang::ExtraText::StatusPackageRefused));
  ErrorBox(ExtraText(lang::ExtraText::PackageRefused) + QLatin1Char('\n') + why,
           "SignatureErrorBox");
  package_.clear();
  Finish();
}

void TCheckVersionForm::SignatureReceived(const TransferResult& result) {
  // Any status but 200 refuses the package. Status 0 means no HTTP answer came, so the transfer's
  // own error text is the reason.
  if (result.status != 200) {
    QString reason = HttpStatusText(result.status);
    if (result.status == 500) reason = T(89);
    if (result.status == 0) reason = result.error;
    Refuse(ExtraText(lang::ExtraText::SignatureNotFetched) + QLatin1Char(' ') + reason);
    return;
  }
  // With no key, the message names where keys are looked for (the shipped key file when there is
  // one, and the *.pub files of the key folder), followed by the files passed over.
  const UpdateKeys keys = ReadUpdateKeys();
  if (keys.keys.empty()) {
    std::vector<std::filesystem::path> places;
    if (const auto shipped = ShippedUpdateKeyFile(); !shipped.empty()) places.push_back(shipped);
    places.push_back(paths::UpdateKeyDir() / "*.pub");
    Refuse(ExtraText(lang::ExtraText::NoUpdateKey) + QLatin1Char(' ') + FileList(places) +
           PassedOverLines(keys));
    return;
  }
  // A body that does not decode to crypto_sign_BYTES bytes gives no signature, so no key matches
  // and the refusal below names every key file tried.
  const std::optional<QByteArray> signature = DecodeKeyBytes(result.body, crypto_sign_BYTES);
  key_.clear();
  // The first key that verifies is kept, with the signature, for the second check Install makes.
  for (const UpdateKey& key : keys.keys) {
    if (signature && VerifySignature(package_, *signature, key.key)) {
      key_ = key.key;
      break;
    }
  }
  if (key_.isEmpty()) {
    std::vector<std::filesystem::path> used;
    for (const UpdateKey& key : keys.keys) used.push_back(key.file);
    Refuse(ExtraText(lang::ExtraText::SignatureMismatch) + QLatin1Char(' ') + FileList(used) +
           PassedOverLines(keys));
    return;
  }
  signature_ = *signature;
  SetStatus(ExtraText(lang::ExtraText::StatusSignatureVerified));
  // Keep shows its own error box when it fails.
  if (!Keep(package_)) {
    Finish();
    return;
  }
  // From here on, the bytes are read again from the kept file, not from memory.
  package_.clear();
  if (!Ask(T(92), "InstallQuestion")) {
    Finish();
    return;
  }
  // Finish runs whether or not the package tool could be started.
  Install();
  Finish();
}

bool TCheckVersionForm::Keep(const QByteArray& bytes) {
  QString error;
  // The folder stays open from here on, so every file step below works in this very folder even if
  // its path is changed meanwhile.
  platform::UniqueFd folder = PrivateFolder(error);
  if (!folder) {
    ErrorBox(error, "VersionErrorBox");
    return false;
  }
  const std::string name = kPackageName.toStdString();
  const QString file = QString::fromStdString((UpdateFolder() / name).string());
  // A new file of this program's own: whatever lay under the name before is gone first.
  int failure = 0;
  // Unlinking first and then creating with O_EXCL and O_NOFOLLOW means the file written is one
  // this call created, never an older file or a link lying under the name. ENOENT only means there
  // was nothing to remove.
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) failure = errno;
  platform::UniqueFd kept;
  if (failure == 0) {
    kept.Reset(::openat(folder.get(), name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    failure = kept ? WriteAll(kept.get(), bytes) : errno;
    // fchmod sets 0644 whatever the umask made of the openat mode. A failure after the file exists
    // removes it again.
    if (failure == 0 && ::fchmod(kept.get(), 0644) != 0) failure = errno;
    if (failure == 0 && ::fsync(kept.get()) != 0) failure = errno;
    if (failure != 0 && kept) ::unlinkat(folder.get(), name.c_str(), 0);
  }
  if (failure != 0) {
    ErrorBox(NotSavedText(file, failure), "VersionErrorBox");
    return false;
  }
  // The user's file is written only after the private copy is whole.
  if (failure = WriteWhole(chosen_, bytes, 0644); failure != 0) {
    ErrorBox(NotSavedText(chosen_, failure), "VersionErrorBox");
    return false;
  }
  // The descriptors reach the members only on full success; on any failure they close when this
  // function returns.
  folder_ = std::move(folder);
  kept_ = std::move(kept);
  saved_ = file;
  return true;
}

QString TCheckVersionForm::StillTheVerifiedPackage() {
  const std::filesystem::path folder = UpdateFolder();
  // The folder at its path is still the one the package was written to, and still closed
  // to everyone else: only then can no one swap the file before the package tool opens it.
  const platform::TrustedOpen now = platform::OpenTrustedFolder(folder);
  struct stat held {
  }, seen{};
  // No bit for group or others may be set: a folder with mode 0750 gives 0750 & 077 = 050, which
  // is not 0, so it is refused.
  if (!now || ::fstat(folder_.get(), &held) != 0 || ::fstat(now.fd.get(), &seen) != 0 ||
      !SameFile(held, seen) || seen.st_uid != ::geteuid() || (seen.st_mode & 077) != 0) {
    return FolderNotPrivateText(folder);
  }
  // The name still leads to the open file, and its bytes are still the verified ones.
  const std::string name = kPackageName.toStdString();
  struct stat file {
  }, named{};
  std::optional<QByteArray> bytes;
  // With AT_SYMLINK_NOFOLLOW, the name must be a regular file itself, with the same device and
  // inode as the file held open.
  if (::fstat(kept_.get(), &file) == 0 &&
      ::fstatat(now.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(named.st_mode) && SameFile(file, named)) {
    // The file is read through the held descriptor from offset 0, with the same size limit as the
    // download.
    bytes = ReadBack(kept_.get(), kMaxPackageBytes);
  }
  // The bytes are verified again with the signature and key stored in SignatureReceived. Any
  // failed step above also leaves `bytes` empty and ends here.
  if (!bytes || !VerifySignature(*bytes, signature_, key_)) {
    return ExtraText(lang::ExtraText::PackageChanged) + QLatin1Char(' ') + saved_;
  }
  return {};
}

void TCheckVersionForm::Install() {
  if (const QString why = StillTheVerifiedPackage(); !why.isEmpty()) {
    SetStatus(ExtraText(lang::ExtraText::StatusPackageRefused));
    ErrorBox(why, "InstallRefusedBox");
    return;
  }
  // The private copy is installed: the chosen file lies in a folder others may write to.
  const QString folder = QFileInfo(saved_).absolutePath();
  // The package tool's output and errors are appended to install.log in the private folder, and it
  // gets no input. DEBIAN_FRONTEND=noninteractive keeps debconf from asking questions.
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
  // startDetached uses the program, arguments, folder, files and environment set above, and does
  // not wait for the tool to finish.
  if (!process.startDetached()) {
    // QProcess words its failure in English only: the reason is asked of the system.
    const QByteArray program = QFile::encodeName(process.program());
    QString why = process.program();
    // When access also fails, its errno gives the reason, and ENOENT or ENOTDIR means the program
    // is missing. When access succeeds, only the program's path is given.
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
  // exec returns when the dialog is closed, and the form lives on this stack frame until then.
  TCheckVersionForm form(owner, db);
  form.exec();
}

}  // namespace sdr::config
