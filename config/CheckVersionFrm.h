#pragma once
// TCheckVersionForm: reads the newest version number from the maker's web server,
// compares it with this build's and, when the user agrees, downloads the new package.
// A package is kept only when its detached Ed25519 signature ("<file>.sig", beside it on
// the server) verifies with an update key root installed (config/UpdateKeys.h). The
// verified bytes go to the file the user chose and to a folder of root's alone
// (<root>/var/cache/sundrel/updates, 0700, never inside the service user's data folder),
// where the kept file stays open. "Install now" checks that this folder is still root's
// alone, that its entry still names the open file and that the file's bytes still verify,
// then hands that path to the system's package tool from an argument vector: no other
// user can change the folder, so the path names the checked bytes when the tool opens it.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "config/UpdateKeys.h"
#include "config/UpdateServerFrm.h"
#include "platform/UniqueFd.h"

namespace sdr::config {

// major.minor.release.build, each an unsigned 16-bit number.
struct TVersion {
  std::array<std::uint16_t, 4> part{};
  auto operator<=>(const TVersion&) const = default;
  bool IsZero() const { return part == std::array<std::uint16_t, 4>{}; }
  QString Text() const;
};

// One to four whole decimal numbers from 0 to 65535 joined by ".": major, minor, release,
// build; missing parts are 0, blanks and line ends around the text are ignored. Anything
// else (a part that is no such number, a fifth part) is no version: nothing, so that an
// unreadable answer is never taken for an old version.
std::optional<TVersion> ParseVersion(const QByteArray& text);
// This build's version.
TVersion RunningVersion();

// Where verified packages are kept before they are installed: the package cache folder.
std::filesystem::path UpdateFolder();
// The package tool run by "install now": $SUNDREL_PACKAGE_TOOL when set (an absolute
// path; for tests), else /usr/bin/apt-get.
QString PackageTool();
// Its arguments for the package file at `file` (an absolute path).
QStringList PackageToolArguments(const QString& file);

class TCheckVersionForm : public TTransferForm {
  Q_OBJECT

 public:
  TCheckVersionForm(QWidget* parent, store::TSdrDataBase& db);
  // The version compared against; this build's unless a test sets another.
  void SetRunningVersion(const TVersion& version) { running_ = version; }
  // The package file the last download kept in the private folder; empty before.
  QString SavedPackage() const { return saved_; }

 protected:
  void Start() override;

 private:
  void VersionReceived(const TransferResult& result);
  void PackageReceived(const TransferResult& result);
  void SignatureReceived(const TransferResult& result);
  QString ChooseFile();
  void Refuse(const QString& why);
  bool Keep(const QByteArray& bytes);
  // Empty when the kept file is still the verified package in root's folder; else why not.
  QString StillTheVerifiedPackage();
  void Install();

  TVersion running_;
  QString chosen_;
  QByteArray package_;
  QByteArray signature_;
  QByteArray key_;             // the update key that verified the package
  platform::UniqueFd folder_;  // the private folder, held from keeping to installing
  platform::UniqueFd kept_;    // the kept package, held from keeping to installing
  QString saved_;
};

// The About page's "Check for new version": the dialog, shown modally over `owner`.
void ShowCheckVersion(QWidget* owner, store::TSdrDataBase& db);

}  // namespace sdr::config
