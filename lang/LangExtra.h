#pragma once
// Texts this system needs beyond the 131 of the tables, in the nine languages. The tables
// keep their fixed numbering (both programs and their tests address texts by index), so a
// text that only the Linux build says lives here, addressed by name instead of number.

#include <string_view>

namespace sdr::lang {

enum class ExtraText {
  // The time-service page: switching systemd-timesyncd on stops the Sundrel Service.
  TimeServiceConflict,
  // The firewall boxes when neither firewall program is active.
  FirewallInactive,
  // Notes of a workbook import, followed by the sheet's name.
  ImportNoTitleRow,
  ImportSheetNotList,
  // A read of the database file met damage; followed by the Database page and its button.
  DatabaseDamaged,
  // Why a server cannot enter a list (the refusals of every way into one).
  RefusedEmptyServer,
  RefusedServerTooLong,
  RefusedPort,
  RefusedStratum,
  RefusedCountryTooLong,
  RefusedInvalidText,
  // A workbook cell whose formula has no stored result.
  FormulaWithoutResult,
  // The common-list update: an answer that is no list, servers left out.
  UpdateNoList,
  UpdateRefused,
  // Words of the place of a workbook row: sheet "2", row 4.
  WordSheet,
  WordRow,
  // The manual password field while a password is stored (it is kept as a hash only).
  PasswordIsSet,
  // A manual synchronization finds no service to ask.
  ServiceNotRunning,
  // A program to be started is not installed; the program's name follows.
  ProgramMissing,
  // Restarting the configuration with administrator rights failed, by the reason.
  ElevationNotInstalled,
  ElevationNoAgent,
  ElevationNotAuthorized,
  ElevationCancelled,
  // Any other failure of the restart; the reason follows.
  ElevationFailed,
  // The Service page when the service manager cannot tell the state; the reason follows.
  ServiceStateUnknown,
  // Optimize or repair while another program (a service started by hand) holds the file.
  DatabaseInUse,
  // A setting the window was refused, by the reason (the range follows its text).
  SettingRefusedType,
  SettingRefusedRange,
  SettingRefusedSecret,
  SettingRefusedTooLong,
  // The synchronization page's step threshold: its caption and hint.
  StepThresholdLabel,
  StepThresholdHint,
  // The own server's limit per client address: the check box, the captions of its three
  // numbers, and the hint that says what they do.
  RateLimitLabel,
  RateIntervalLabel,
  RateBurstLabel,
  RateLeakLabel,
  RateLimitHint,
  // A failure the system reported, in the window's language instead of the system's: no
  // right, no answer in time, a broken connection or unreadable answer, and any other
  // (its number and name follow).
  SystemErrorAccess,
  SystemErrorNoAnswer,
  SystemErrorBroken,
  SystemErrorOther,
  // The Time log's column saying how the offset was applied ("stepped", "slewed").
  TitleCorrection,
  // The update dialogs' network failures: what failed, followed by the server, then what
  // to do.
  TransferRefused,
  TransferHostNotFound,
  TransferTimedOut,
  TransferCertificate,
  TransferClosed,
  TransferProxy,
  TransferFailed,
  TransferHttpStatus,
  TransferTooLarge,
  TransferBadHost,
  TransferBadCaFile,
  AdviceCheckAddress,
  AdviceCheckCertificate,
  AdviceTryLater,
  // The single-instance guard could not listen; the system's reason follows.
  InstanceGuardFailed,
  // The service control: what could not be done, then why.
  ServiceInstallFailed,
  ServiceUninstallFailed,
  ServiceStartTypeFailed,
  ServiceStartFailed,
  ServiceStopFailed,
  ServiceNoManager,
  ServiceNotInstalled,
  ServiceAlreadyInstalled,
  ServicePackageOwned,
  ServiceAlreadyRunning,
  ServiceIsStopped,
  ServiceBadProgramPath,
  ServiceToolFailed,
  ServiceFileFailed,
  // A downloaded package refused by its signature: the lead, then why.
  PackageRefused,
  SignatureNotFetched,
  NoUpdateKey,
  SignatureMismatch,
  // Update key files passed over (the file follows), and a package changed between its
  // check and its installation (the file follows).
  KeyFileNotTrusted,
  KeyFileNoKey,
  PackageChanged,
  // The setting UpdateCaFile names a file another user could change; then what to do.
  TransferCaFileNotTrusted,
  AdviceCaFileTrusted,
  // The Database page: the service did not let go of the file.
  ServiceStillRunning,
  // The common-list update: a list that cannot be read or stored, followed by the server,
  // then what to do.
  ListUnreadable,
  ListNotStored,
  AdviceListUnreadable,
  AdviceListNotStored,
  // A downloaded package that could not be kept: the private folder that is not the
  // user's alone, a file not written (the path follows, then the system's reason), and
  // what to do.
  UpdateFolderNotPrivate,
  AdviceUpdateFolder,
  PackageNotSaved,
  AdviceSavePackage,
  // The package tool could not be started; the kept package's path follows the advice.
  InstallNotStarted,
  AdviceInstallByHand,
  // Status lines of the version dialog.
  StatusPackageRefused,
  StatusSignatureVerified,
  // A read or write of the database that failed for another reason than damage: the lead
  // (the engine's words follow, quoted), then what to do for a full disk or a file that
  // cannot be reached.
  DatabaseNotReadOrWritten,
  AdviceDatabaseFull,
  AdviceDatabaseAccess,
  // The common-list update: a list of which no server could be taken; the server follows.
  UpdateNothingTaken,
  // Status line of the update dialogs once the connection is made; the peer follows.
  StatusWaitingForAnswer,
  // The version check: an answer that is no version; the server and the text follow.
  VersionUnreadable,
  // A damaged database file was rebuilt when the program opened it: the lead (the kept
  // damaged file follows), the two heads of the lists, the parts, where a part came from,
  // and what the lists say when empty.
  DatabaseRebuilt,
  RebuildRecovered,
  RebuildLost,
  PartSettings,
  PartNtpServers,
  PartPrivateServers,
  PartLogRecords,
  FromAdministratorsCopy,
  LostUnreadablePages,
  LostNothing,
};
inline constexpr int kExtraTextCount = 109;

// The text in language `number` (1 to 9); std::out_of_range for any other number.
std::string_view ExtraTextOf(int number, ExtraText text);

// The text in the current language (English before the first SelectLanguage).
std::string_view LangExtraText(ExtraText text);

}  // namespace sdr::lang
