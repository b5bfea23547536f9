// "Check for new version" against a local HTTPS server: the version text as read and
// compared, and the download of a new package that is kept and offered for installing
// only when its detached signature verifies with the configured key.

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "common/Paths.h"
#include "config/CheckVersionFrm.h"
#include "lang/LangExtra.h"
#include "tests/config/HttpsFixture.h"
#include "tests/config/ListsFixture.h"

namespace sdr::config::test {
namespace {

// Builds a version from four 16-bit parts. A part such as 70000 cannot be held, and the parse test
// expects it to be rejected.
TVersion V(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  return TVersion{{a, b, c, d}};
}

// Missing trailing parts read as zero, so "4.2" is 4.2.0.0. White space around the text is dropped
// but not inside it. More than four parts, an empty part, a sign, or a part above 65535 gives no
// version at all, never an older one.
TEST(VersionText, ReadAsTheServerWritesIt) {
  const std::pair<const char*, std::optional<TVersion>> cases[] = {
      {"2.1.0.5", V(2, 1, 0, 5)},
      // White space and line ends around the text, as `echo` and editors leave them.
      {"2.0.9.9\r\n", V(2, 0, 9, 9)},
      {"1.0.1\n", V(1, 0, 1, 0)},
      {"9.9.9.9\n", V(9, 9, 9, 9)},
      {" \t9.9.9.9 \r\n\n", V(9, 9, 9, 9)},
      {"3", V(3, 0, 0, 0)},
      {"4.2", V(4, 2, 0, 0)},
      {"65535.0.0.0", V(65535, 0, 0, 0)},
      // Texts that are no version: never read as an old one.
      {"1.0.99999999999", std::nullopt},
      {"70000.1.1.1", std::nullopt},
      {"2.1 .9.9", std::nullopt},  // inside the text a space is no digit
      {"1.x.2.3", std::nullopt},
      {"2.1.0.5.7", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"-1.0.0.0", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : cases) {
    EXPECT_EQ(ParseVersion(text), version) << text;
  }
  EXPECT_GT(V(2, 1, 0, 5), V(2, 0, 9, 9));
  EXPECT_GT(V(2, 0, 9, 10), V(2, 0, 9, 9));
  EXPECT_EQ(V(2, 1, 0, 5).Text(), "2.1.0.5");
  EXPECT_FALSE(RunningVersion().IsZero());
}

// A key is accepted as hex in either case, as base64, or as raw bytes, with surrounding white
// space ignored. Text that gives exactly the asked length in none of these ways gives nothing. For
// example, "00112233" is 4 bytes, not 16.
TEST(VersionText, KeysAndSignaturesAsText) {
  const QByteArray raw = QByteArray::fromHex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(DecodeKeyBytes("00112233445566778899AABBCCDDEEFF\n", 16), raw);
  EXPECT_EQ(DecodeKeyBytes(raw.toBase64() + " ", 16), raw);
  EXPECT_EQ(DecodeKeyBytes(raw, 16), raw);
  EXPECT_FALSE(DecodeKeyBytes("00112233", 16));
  EXPECT_FALSE(DecodeKeyBytes("zz112233445566778899aabbccddeeff", 16));
}

// Each instance makes its own libsodium signing pair. sodium_init returns 0 on first use, 1 when
// already set up and -1 on failure, hence the check for zero or more.
struct KeyPair {
  QByteArray publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0');
  QByteArray secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                        reinterpret_cast<unsigned char*>(secretKey.data()));
  }
  // Makes a detached signature over the data with the secret key. The server is given it as the
  // package's .sig file.
  QByteArray Sign(const QByteArray& data) const {
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.constData()),
                         static_cast<unsigned long long>(data.size()),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return signature;
  }
};

// A text of this system's own in language `language`.
QString Extra(int language, lang::ExtraText text) {
  // A string_view need not end in a null byte, so the UTF-8 bytes are converted with their
  // explicit length.
  const std::string_view value = lang::ExtraTextOf(language, text);
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// The bytes begin like an ar archive and are followed by 20000 filler bytes, (i * 7919) % 251. The
// package is big enough to arrive in several 4096-byte pieces where a route sets that size.
// Flipping any single byte makes the signature fail.
QByteArray Package() {
  QByteArray bytes = "!<arch>\ndebian-binary   ";
  for (int i = 0; i < 20000; ++i) bytes += static_cast<char>((i * 7919) % 251);
  return bytes;
}

// Each test gets an HTTPS server serving from a folder under root_, with the database pointed at
// it and its CA file. It also gets the test key pair's public half as a key file in the
// administrator's key folder, a package tool that records its arguments, and a path for the file
// dialog to save to.
class CheckVersionTest : public ListsFixture {
 protected:
  void SetUp() override {
    ListsFixture::SetUp();
    server_ = std::make_unique<HttpsServer>(root_.path() / "web");
    ASSERT_TRUE(server_->Start());
    // The update server and the CA file to trust come from these database settings. Tests override
    // them to point at a closed port or at a CA copy elsewhere.
    db_->WriteString("UpdateHost", server_->Url().toStdString());
    db_->WriteString("UpdateCaFile", server_->CaFile().toStdString());
    // The update key as root installs it: a file in the administrator's key folder.
    keyFile_ = paths::UpdateKeyDir() / "maker.pub";
    // Other tests remove this file and write it back to cause missing-key and other-key outcomes.
    WriteKeyFile(keyFile_, keys_.publicKey);
    // The package tool is a stand-in that records its arguments.
    standIn_ = root_.path() / "package-tool";
    argvFile_ = root_.path() / "package-tool.argv";
    // The script prints each argument on its own line into a .tmp file, then renames it over
    // argvFile_. A test polling for argvFile_ therefore never reads a half-written list. This
    // matters because the tool is started detached.
    std::ofstream(standIn_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << argvFile_.string()
                            << ".tmp\nmv " << argvFile_.string() << ".tmp " << argvFile_.string()
                            << "\n";
    // Owner read, write and execute, so the form can run the script.
    std::filesystem::permissions(standIn_, std::filesystem::perms::owner_all);
    // The form runs whatever this variable names. One case points it at a missing program, and
    // TearDown clears it so later tests start from this setting.
    setenv("SUNDREL_PACKAGE_TOOL", standIn_.c_str(), 1);
    // This is where the file dialog saves the user's copy. Its folder must exist before a dialog
    // can select the file.
    chosen_ = root_.path() / "chosen" / "Sundrel.deb";
    std::filesystem::create_directories(chosen_.parent_path());
  }
  void TearDown() override {
    unsetenv("SUNDREL_PACKAGE_TOOL");
    // The server goes before the base fixture's teardown, the reverse of SetUp's order, since it
    // serves from a folder under root_.
    server_.reset();
    ListsFixture::TearDown();
  }

  // Runs the dialog against a program of version `running` until it closes.
  void Check(const TVersion& running) {
    // exec blocks until the form closes. The DialogDriver the test made beforehand answers the
    // boxes and the file dialog meanwhile.
    TCheckVersionForm form(nullptr, *db_);
    form.SetRunningVersion(running);
    form.exec();
    // The saved path is read before the form is destroyed. Settle then gives detached work time,
    // so a package tool started by the form has left its argument file before the test checks for
    // it.
    saved_ = form.SavedPackage();
    Settle();
  }

  void ChooseTheFile(DialogDriver& driver) {
    // Records the file name the save dialog proposed, then selects chosen_ and accepts, so the
    // download continues with no user input.
    driver.chooseFile = [this](QFileDialog* dialog) {
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      // With no name field found, offered_ is empty, and the check on the proposed name fails
      // instead of crashing.
      offered_ = name != nullptr ? name->text() : QString();
      dialog->selectFile(QString::fromStdString(chosen_.string()));
      static_cast<QDialog*>(dialog)->accept();
    };
  }

  // Truncating first means shorter bytes never leave old content behind.
  static void WriteBytes(const std::filesystem::path& file, const QByteArray& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.constData(), static_cast<std::streamsize>(bytes.size()));
  }
  static QByteArray ReadBytes(const std::filesystem::path& file) {
    QFile in(QString::fromStdString(file.string()));
    // A missing or unreadable file reads as empty, so a byte comparison fails instead of aborting
    // the test.
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  }
  // The service user (_sundrel) stands here as a user that is neither root nor this one;
  // only root can give files away, so elsewhere they stay this user's.
  static constexpr uid_t kServiceUser = 65534;
  // Only root can hand files over. Otherwise the file stays this user's, and the tests that need a
  // real second owner skip themselves. lchown changes a link itself, not its target.
  static void GiveToServiceUser(const std::filesystem::path& file) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(file.c_str(), kServiceUser, kServiceUser), 0) << file;
    }
  }

  // The key is written as hex with a newline, readable by all but writable only by its owner,
  // 0644, like a key root installs.
  static void WriteKeyFile(const std::filesystem::path& file, const QByteArray& key) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << key.toHex().toStdString() << "\n";
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }

  // "Its signature does not verify ..." naming the test's key file.
  QString NotVerified(int language = lang::kLangEnglish) const {
    // The expected text ends with the one key file tried. A test that adds or removes key files
    // changes this message.
    return Extra(language, lang::ExtraText::SignatureMismatch) + " " +
           QString::fromStdString(keyFile_.string());
  }

  std::vector<std::string> RecordedArgv() const {
    std::vector<std::string> argv;
    std::ifstream in(argvFile_);
    // One argument per line, as the script printed them.
    for (std::string line; std::getline(in, line);) argv.push_back(line);
    return argv;
  }

  // Nothing was kept when there is no user copy, no copy in the update folder, and no record that
  // the package tool ran.
  bool NothingKept() const {
    return !std::filesystem::exists(chosen_) &&
           !std::filesystem::exists(UpdateFolder() / "Sundrel.deb") &&
           !std::filesystem::exists(argvFile_);
  }

  // Packages signed with this pair verify, because its public half is the installed key file.
  KeyPair keys_;
  std::unique_ptr<HttpsServer> server_;
  std::filesystem::path standIn_, argvFile_, chosen_, keyFile_;
  QString saved_, offered_;
};

// Each server answer must lead to exactly one box. Answering No to the download question ends
// every case after the version step, so only the version file is ever requested.
TEST_F(CheckVersionTest, VersionAnswers) {
  const auto Unreadable = [this](const char* quoted) {
    return T(93) +
           " The version text from this update server could not be read: " + server_->Url().mid(8) +
           " " + QString::fromUtf8(quoted);
  };
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    TVersion running;
    const char* box;
    QString text;
  } cases[] = {
      {"same", 200, "2.0.9.9", V(2, 0, 9, 9), "VersionInfoBox", T(90)},
      {"older", 200, "2.0.9.8", V(2, 0, 9, 9), "VersionInfoBox", T(90)},
      // Line ends and white space never change the version.
      {"crlf", 200, "2.0.9.9\r\n", V(2, 0, 9, 9), "VersionInfoBox", T(90)},
      {"echo", 200, "9.9.9.9\n", V(2, 0, 9, 9), "VersionQuestion",
       QString::fromStdString(lang::LangTextWith(91, "9.9.9.9"))},
      {"echo-three-parts", 200, "1.0.1\n", V(1, 0, 0, 9), "VersionQuestion",
       QString::fromStdString(lang::LangTextWith(91, "1.0.1.0"))},
      {"newer", 200, "2.1.0.5", V(2, 0, 9, 9), "VersionQuestion",
       QString::fromStdString(lang::LangTextWith(91, "2.1.0.5"))},
      // An answer that is no version is said to be one, with the server and the answer.
      {"no-version", 200, "<html>moved</html>\n<p>elsewhere</p>", V(2, 0, 9, 9), "VersionErrorBox",
       Unreadable("\u201c<html>moved</html>\u201d")},
      {"unreadable", 200, "1.0.99999999999\n", V(2, 0, 9, 9), "VersionErrorBox",
       Unreadable("\u201c1.0.99999999999\u201d")},
      {"zero", 200, "0.0.0.0", V(2, 0, 9, 9), "VersionErrorBox", Unreadable("\u201c0.0.0.0\u201d")},
      {"not-found",
       404,
       {},
       V(2, 0, 9, 9),
       "VersionErrorBox",
       T(93) + " The update server answered with the HTTP status: 404"},
      {"too-large", 200, QByteArray(100000, '7'), V(2, 0, 9, 9), "VersionErrorBox",
       T(93) + " The answer is larger than this program accepts: 64.00 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Route("/download/version/sdr.txt", c.status, c.body);
    DialogDriver driver("CheckVersionForm", QStringLiteral("CheckVersion-") + c.name);
    driver.answers[QStringLiteral("VersionQuestion")] = QMessageBox::No;
    Check(c.running);
    // A second box here would mean the form asked or reported more than the one answer.
    ASSERT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.boxes[0].name, c.box);
    EXPECT_EQ(driver.boxes[0].text, c.text);
    EXPECT_EQ(driver.boxes[0].title, T(5));
    EXPECT_EQ(server_->Requests().back(), "/download/version/sdr.txt");
  }
  // "No" to the download asks for nothing more.
  EXPECT_EQ(server_->Requests().size(), std::size(cases));
  // Each case answered No, so neither a download nor the package tool happened.
  EXPECT_TRUE(NothingKept());
}

// Nothing listens on the port: the window says so in its language, with what to do.
TEST_F(CheckVersionTest, NoConnection) {
  // Nothing listens on this port, so the connection is refused at once instead of timing out.
  const int closed = ClosedPort();
  db_->WriteString("UpdateHost", "https://127.0.0.1:" + std::to_string(closed));
  for (const int language : {lang::kLangEnglish, lang::kLangGerman}) {
    SCOPED_TRACE(language);
    // The language is switched before the form opens. The reason is expected in the selected
    // language, not the system's.
    lang::SelectLanguage(language);
    DialogDriver driver("CheckVersionForm",
                        QStringLiteral("CheckVersion-refused-%1").arg(language));
    Check(V(1, 0, 0, 0));
    ASSERT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.boxes[0].name, "VersionErrorBox");
    const QString reason =
        language == lang::kLangEnglish
            ? QStringLiteral(
                  "The update server refused the connection; no program takes "
                  "connections on its port: 127.0.0.1:%1\nCheck the address of the "
                  "update server and the network connection, then try again.")
                  .arg(closed)
            : QString::fromUtf8(
                  "Der Update-Server hat die Verbindung abgelehnt; an seinem Port "
                  "nimmt kein Programm Verbindungen an: 127.0.0.1:%1\nPrüfen Sie "
                  "die Adresse des Update-Servers und die Netzwerkverbindung und "
                  "versuchen Sie es erneut.")
                  .arg(closed);
    EXPECT_EQ(driver.boxes[0].text, T(89) + "\n" + reason);
    // The status line holds the reason alone, without the heading the box puts on the line above
    // it.
    EXPECT_EQ(driver.boxes[0].status, reason) << "not the network layer's English";
  }
  // The selected language outlives the test, so it is set back for those that follow.
  lang::SelectLanguage(lang::kLangEnglish);
}

TEST_F(CheckVersionTest, SignedPackageIsKeptAndInstalledFromThePrivateCopy) {
  const QByteArray package = Package();
  server_->Route("/download/version/sdr.txt", 200, "2.1.0.5");
  // The package is sent in 4096-byte pieces, so the form is still transferring long enough for the
  // downloading status to be pictured.
  server_->Route("/download/Sundrel.deb", 200, package, 4096);
  server_->Route("/download/Sundrel.deb.sig", 200, keys_.Sign(package));
  // The service user's own package where earlier versions kept theirs, in the data folder
  // it owns, written again while the question is open: it is never what gets installed.
  QByteArray own = package;
  // Flipping one bit at byte 200 gives a package that fails the maker's signature.
  own[200] = static_cast<char>(own[200] ^ 1);
  // The data folder is where the service user may write. The test plants its package there to show
  // that the install never reads it.
  const std::filesystem::path planted = paths::DataDir() / "updates" / "Sundrel.deb";
  const auto Plant = [&] {
    std::filesystem::create_directories(planted.parent_path());
    WriteBytes(planted, own);
    GiveToServiceUser(planted.parent_path());
    GiveToServiceUser(planted);
  };
  Plant();
  DialogDriver driver("CheckVersionForm", "CheckVersion-signed");
  driver.answers[QStringLiteral("VersionQuestion")] = QMessageBox::Yes;
  driver.answers[QStringLiteral("InstallQuestion")] = QMessageBox::Yes;
  // Planting again while "install now?" is open checks that the package installed is the one kept
  // after verifying, not one read again from the data folder.
  driver.whileBoxOpen = [&](const QString& box) {
    if (box == "InstallQuestion") Plant();
  };
  ChooseTheFile(driver);
  bool pictured = false;
  driver.whileOpen = [&](TTransferForm& form) {
    // Only the first downloading status is pictured. The flag keeps later calls from taking more
    // pictures.
    if (!pictured && form.Status()->text().startsWith(QLatin1String("Downloading: "))) {
      pictured = true;
      DialogDriver::Picture(form, "CheckVersion-downloading");
    }
  };
  Check(V(2, 0, 9, 9));

  EXPECT_EQ(offered_, "Sundrel.deb");
  // The form asks for exactly three files: the version first, then the package, then its
  // signature.
  EXPECT_EQ(server_->Requests(),
            (std::vector<std::string>{"/download/version/sdr.txt", "/download/Sundrel.deb",
                                      "/download/Sundrel.deb.sig"}));
  ASSERT_EQ(driver.boxes.size(), 2u);
  EXPECT_EQ(driver.boxes[1].name, "InstallQuestion");
  EXPECT_EQ(driver.boxes[1].text, T(92));
  const std::filesystem::path kept = UpdateFolder() / "Sundrel.deb";
  // The saved package is the verified copy in UpdateFolder, not the one the file dialog wrote.
  EXPECT_EQ(saved_.toStdString(), kept.string());
  for (const auto& file : {kept, chosen_}) {
    QFile in(QString::fromStdString(file.string()));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << file;
    EXPECT_EQ(in.readAll(), package) << file;
  }
  struct stat folder {};
  ASSERT_EQ(::stat(UpdateFolder().c_str(), &folder), 0);
  // Masking with 07777 keeps the permission bits only. The folder must be 0700, so no other user
  // can add or swap files in it.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  struct stat file {};
  ASSERT_EQ(::stat(kept.c_str(), &file), 0);
  // The kept package is 0644: others may read it but not change it.
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  // Started detached: its arguments arrive a moment later.
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(argvFile_); }));
  EXPECT_EQ(RecordedArgv(), (std::vector<std::string>{"install", "--yes", kept.string()}));
  // The path handed to the tool lies outside the data folder the service user owns.
  EXPECT_FALSE(kept.string().starts_with(paths::DataDir().string()));
  EXPECT_EQ(ReadBytes(kept), package) << "the verified bytes, not the planted ones";
}

// The service user owns the data folder and the database. Whatever it writes there, or
// anywhere it may write, gets no package of its installed: the window refuses and says
// why, and the package tool is never started.
TEST_F(CheckVersionTest, TheServiceUserCannotGetItsPackageInstalled) {
  // These cases need files owned by a second user, which only root can make.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand files to another user";
  const QByteArray package = Package();
  QByteArray own = package;
  // The service user's package differs from the maker's in one bit at byte 200. A byte comparison
  // against the signed package therefore finds the swap.
  own[200] = static_cast<char>(own[200] ^ 1);
  const KeyPair serviceKey;
  const std::filesystem::path folder = UpdateFolder();
  const std::filesystem::path kept = folder / "Sundrel.deb";
  const std::filesystem::path keyFolder = paths::UpdateKeyDir();
  const std::filesystem::path serviceKeyFile = keyFolder / "service.pub";
  const std::filesystem::path dataCa = paths::DataDir() / "ca.pem";
  const std::filesystem::path openFolder = root_.path() / "open";
  const std::filesystem::path shipped = ShippedUpdateKeyFile();
  const auto Path = [](const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
  };
  // Each expected text starts from the English form of the message it names and appends the path
  // concerned. This way a path change shows up in the comparison.
  const QString refused = Extra(lang::kLangEnglish, lang::ExtraText::PackageRefused) + "\n";
  const QString passedOver = Extra(lang::kLangEnglish, lang::ExtraText::KeyFileNotTrusted) + " ";
  const QString caRefused =
      Extra(lang::kLangEnglish, lang::ExtraText::TransferCaFileNotTrusted) + " ";
  const QString caAdvice = "\n" + Extra(lang::kLangEnglish, lang::ExtraText::AdviceCaFileTrusted);
  const QString folderRefused =
      "The folder for downloaded packages is not a folder of this user alone, so nothing was "
      "saved or installed: " +
      Path(folder) +
      "\nRemove it, or give it to this user alone, then check for a newer version again.";
  const QString changed =
      "The downloaded package was changed after its signature was checked, so nothing was "
      "installed: " +
      Path(kept);
  // Copies the test server's CA to the given place and points the setting at the copy. Whether the
  // connection is allowed then depends only on who owns the copy or its folder.
  const auto CopyCa = [&](const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(server_->CaFile().toStdString(), to,
                               std::filesystem::copy_options::overwrite_existing);
    db_->WriteString("UpdateCaFile", to.string());
  };
  // The cases run in order on shared state. A later case's "before" step undoes what the previous
  // one left, such as the key folder's mode, the CA setting or the swapped folder.
  struct Case {
    const char* name;
    bool servesOwn;                // its package, signed with its key; else the maker's
    std::function<void()> before;  // what the service user did before the check
    std::function<void()> asked;   // what it does while "install now?" is open
    const char* box;
    QString text;
  } cases[] = {
      // The shared database names its key: no key comes from there.
      {"key-in-database",
       true,
       [&] { db_->WriteString("UpdatePublicKey", serviceKey.publicKey.toHex().toStdString()); },
       {},
       "SignatureErrorBox",
       refused + NotVerified()},
      // Its key file among root's: passed over, and named.
      {"key-file-of-service-user",
       true,
       [&] {
         // The key file has the right name and place but is owned by the service user. It is
         // passed over, and the refusal names it.
         WriteKeyFile(serviceKeyFile, serviceKey.publicKey);
         GiveToServiceUser(serviceKeyFile);
       },
       {},
       "SignatureErrorBox",
       refused + NotVerified() + "\n" + passedOver + Path(serviceKeyFile)},
      // A key folder others may write to: none of its keys counts.
      {"key-folder-open-to-others",
       true,
       [&] {
         std::filesystem::remove(serviceKeyFile);
         // Mode 0777 lets anyone add keys. The whole folder is then passed over, so no key is
         // left, and the message lists where keys are looked for.
         std::filesystem::permissions(keyFolder, std::filesystem::perms(0777));
       },
       {},
       "SignatureErrorBox",
       refused + Extra(lang::kLangEnglish, lang::ExtraText::NoUpdateKey) + " " + Path(shipped) +
           ", " + Path(keyFolder / "*.pub") + "\n" + passedOver + Path(keyFolder)},
      // Its own certificate authority, to pass its server off as the maker's.
      {"ca-file-of-service-user",
       true,
       [&] {
         // Restores the key folder so that only the CA file decides this case.
         std::filesystem::permissions(keyFolder, std::filesystem::perms(0755));
         CopyCa(dataCa);
         GiveToServiceUser(dataCa);
       },
       {},
       "TransferSetupBox",
       caRefused + Path(dataCa) + caAdvice},
      {"ca-file-in-folder-open-to-others",
       true,
       [&] {
         CopyCa(openFolder / "ca.pem");
         // The copy itself is root's, but its folder lets anyone replace it, so it is refused all
         // the same.
         std::filesystem::permissions(openFolder, std::filesystem::perms(0777));
       },
       {},
       "TransferSetupBox",
       caRefused + Path(openFolder / "ca.pem") + caAdvice},
      // The download folder swapped for one of its own, holding its package.
      {"folder-swapped", false,
       [&] { db_->WriteString("UpdateCaFile", server_->CaFile().toStdString()); },
       [&] {
         // Renaming moves the verified folder away whole, then a new folder of the service user's
         // takes its name with that user's package inside.
         std::filesystem::rename(folder, root_.path() / "swapped-away");
         std::filesystem::create_directory(folder);
         WriteBytes(kept, own);
         GiveToServiceUser(kept);
         GiveToServiceUser(folder);
       },
       "InstallRefusedBox", folderRefused},
      // Only root may write in root's folder; should the file change anyway, by a new file
      // under its name or new bytes in it, the check before the installation sees it.
      {"file-replaced", false, [&] { std::filesystem::remove_all(folder); },
       [&] {
         // A new file renamed over the kept one replaces it in one step under the same name.
         WriteBytes(folder / "other.deb", own);
         std::filesystem::rename(folder / "other.deb", kept);
       },
       "InstallRefusedBox", changed},
      {"file-rewritten", false, [] {},
       [&] {
         // Rewrites one byte in place, so the name and size are unchanged, and only the content
         // differs from what was verified.
         std::fstream file(kept, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(200);
         file.put(own[200]);
       },
       "InstallRefusedBox", changed},
  };
  server_->Route("/download/version/sdr.txt", 200, "2.1.0.5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Route("/download/Sundrel.deb", 200, c.servesOwn ? own : package);
    server_->Route("/download/Sundrel.deb.sig", 200,
                   c.servesOwn ? serviceKey.Sign(own) : keys_.Sign(package));
    // A file already at chosen_ would make the save dialog ask before replacing it, which the
    // driver does not answer.
    std::filesystem::remove(chosen_);  // else the file dialog asks before replacing it
    c.before();
    DialogDriver driver("CheckVersionForm", QStringLiteral("CheckVersion-service-user-") + c.name);
    driver.answers[QStringLiteral("VersionQuestion")] = QMessageBox::Yes;
    driver.answers[QStringLiteral("InstallQuestion")] = QMessageBox::Yes;
    // The step runs only if the case defines one and only while "install now?" is open. Cases
    // refused earlier never reach it.
    driver.whileBoxOpen = [&](const QString& box) {
      if (box == "InstallQuestion" && c.asked) c.asked();
    };
    ChooseTheFile(driver);
    Check(V(2, 0, 9, 9));
    ASSERT_FALSE(driver.boxes.empty());
    const SeenBox& box = driver.boxes.back();
    EXPECT_EQ(box.name, c.box);
    EXPECT_EQ(box.text, c.text);
    // A refused CA file stops the transfer before any package exists, so only the other boxes
    // carry the refused status.
    if (std::string_view(c.box) != "TransferSetupBox") {
      EXPECT_EQ(box.status, "Package refused");
    }
    // Settled: a tool started detached would have written its arguments by now.
    EXPECT_FALSE(std::filesystem::exists(argvFile_)) << "the package tool was started";
    // When the service user's own package was served, it failed verification, so nothing may
    // remain in the update folder.
    if (c.servesOwn) {
      EXPECT_FALSE(std::filesystem::exists(kept));
    }
  }
}

// A refusal for lack of keys or for a changed package in the window's language.
TEST_F(CheckVersionTest, RootsRefusalsInTheWindowsLanguage) {
  // Each case is driven to a different refusal. The Korean one has no key to verify with, and the
  // Spanish one has the kept package changed before installing.
  const QByteArray package = Package();
  server_->Route("/download/version/sdr.txt", 200, "2.1.0.5");
  server_->Route("/download/Sundrel.deb", 200, package);
  server_->Route("/download/Sundrel.deb.sig", 200, keys_.Sign(package));
  const QString kept = QString::fromStdString((UpdateFolder() / "Sundrel.deb").string());
  const QString places = QString::fromStdString(ShippedUpdateKeyFile().string()) + ", " +
                         QString::fromStdString((paths::UpdateKeyDir() / "*.pub").string());
  struct Case {
    int language;
    bool keyRemoved;
    const char* box;
    QString text;
  } cases[] = {
      {lang::kLangKorean, true, "SignatureErrorBox",
       QString::fromUtf8("다운로드한 패키지가 거부되었습니다. 아무것도 저장되거나 설치되지 "
                         "않았습니다:\n이 프로그램과 함께 설치된 업데이트 키가 없어 서명을 "
                         "확인할 수 없습니다. 키를 읽는 위치: ") +
           places},
      {lang::kLangSpanish, false, "InstallRefusedBox",
       QString::fromUtf8("El paquete descargado se modificó después de comprobar su firma, por "
                         "lo que no se instaló nada: ") +
           kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    lang::SelectLanguage(c.language);
    // Without the only key file, the signature cannot be checked. The message then lists the
    // shipped key file and the key folder pattern.
    if (c.keyRemoved) std::filesystem::remove(keyFile_);
    std::filesystem::remove(chosen_);
    DialogDriver driver("CheckVersionForm",
                        QStringLiteral("CheckVersion-root-refusal-%1").arg(c.language));
    driver.answers[QStringLiteral("VersionQuestion")] = QMessageBox::Yes;
    driver.answers[QStringLiteral("InstallQuestion")] = QMessageBox::Yes;
    driver.whileBoxOpen = [&](const QString& box) {
      // Cutting the kept package to 100 bytes while the question is open makes the check before
      // installing refuse it. In the Korean case the question never opens.
      if (box == "InstallQuestion") std::filesystem::resize_file(kept.toStdString(), 100);
    };
    ChooseTheFile(driver);
    Check(V(2, 0, 9, 9));
    ASSERT_FALSE(driver.boxes.empty());
    EXPECT_EQ(driver.boxes.back().name, c.box);
    EXPECT_EQ(driver.boxes.back().text, c.text);
    // Puts the key back so the next case verifies again.
    if (c.keyRemoved) WriteKeyFile(keyFile_, keys_.publicKey);
  }
  lang::SelectLanguage(lang::kLangEnglish);
  // Neither refusal may have started the tool.
  EXPECT_FALSE(std::filesystem::exists(argvFile_));
}

// The key the package ships is the one earlier versions had built in, readable as a key.
TEST(UpdateKeyFile, TheShippedKeyIsTheFormerBuiltInOne) {
  // The shipped key's path comes from a build-time macro. The file's text must decode to exactly
  // the expected 32-byte public key.
  std::ifstream in(SDR_SHIPPED_UPDATE_KEY, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(
      DecodeKeyBytes(QByteArray::fromStdString(text), crypto_sign_PUBLICKEYBYTES),
      QByteArray::fromHex("b0e4a2918f1b84f9667dd71d42e80651c881479a5a3e7942691235853fd28517"));
}

// Each case fails at a different step: an empty or missing package, a signature by another key, a
// changed package, a missing signature, or signature bytes that are no signature. Every one must
// leave nothing saved or kept.
TEST_F(CheckVersionTest, PackagesThatAreRefused) {
  const QByteArray package = Package();
  const KeyPair stranger;
  QByteArray tampered = package;
  tampered[100] = static_cast<char>(tampered[100] ^ 1);
  struct Case {
    const char* name;
    int packageStatus;
    QByteArray body;
    int signatureStatus;
    QByteArray signature;
    const char* box;
    QString text;  // the message, or its beginning for the refusals
  } cases[] = {
      {"empty", 200, {}, 200, keys_.Sign({}), "VersionErrorBox", T(93)},
      {"package-missing",
       404,
       {},
       200,
       {},
       "VersionErrorBox",
       T(93) + " The update server answered with the HTTP status: 404"},
      {"other-key", 200, package, 200, stranger.Sign(package), "SignatureErrorBox",
       "The downloaded package was refused; nothing was saved or installed:\n" + NotVerified()},
      {"tampered", 200, tampered, 200, keys_.Sign(package).toBase64(), "SignatureErrorBox",
       "The downloaded package was refused; nothing was saved or installed:\n" + NotVerified()},
      {"unsigned",
       200,
       package,
       404,
       {},
       "SignatureErrorBox",
       "The downloaded package was refused; nothing was saved or installed:\nIts signature could "
       "not be fetched: The update server answered with the HTTP status: 404"},
      {"garbled-signature", 200, package, 200, "not a signature", "SignatureErrorBox",
       "The downloaded package was refused; nothing was saved or installed:\n" + NotVerified()},
  };
  server_->Route("/download/version/sdr.txt", 200, "2.1.0.5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Route("/download/Sundrel.deb", c.packageStatus, c.body);
    server_->Route("/download/Sundrel.deb.sig", c.signatureStatus, c.signature);
    DialogDriver driver("CheckVersionForm", QStringLiteral("CheckVersion-") + c.name);
    driver.answers[QStringLiteral("VersionQuestion")] = QMessageBox::Yes;
    driver.answers[QStringLiteral("InstallQuestion")] = QMessageBox::Yes;
    ChooseTheFile(driver);
    Check(V(2, 0, 9, 9));
    // Only two boxes appear, the version question and the refusal. "Install now?" never appears.
    ASSERT_EQ(driver.boxes.size(), 2u);
    EXPECT_EQ(driver.boxes[1].name, c.box);
    EXPECT_TRUE(driver.boxes[1].text.startsWith(c.text)) << driver.boxes[1].text.toStdString();
    if (driver.boxes[1].name == "SignatureErrorBox") {
      EXPECT_EQ(driver.boxes[1].status, "Package refused");
    }
    // No path is saved, so a refused package is never offered for installing.
    EXPECT_TRUE(saved_.isEmpty());
    EXPECT_TRUE(NothingKept());
  }
}

// A refused package is said in the window's language, in the box and on the status line.
TEST_F(CheckVersionTest, ARefusedPackageInTheWindowsLanguage) {
  const QByteArray package = Package();
  const KeyPair stranger;
  server_->Route("/download/version/sdr.txt", 200, "2.1.0.5");
  server_->Route("/download/Sundrel.deb", 200, package);
  server_->Route("/download/Sundrel.deb.sig", 200, stranger.Sign(package));
  struct Case {
    int language;
    QString text;
    QString status;
  } cases[] = {
      {lang::kLangEnglish,
       "The downloaded package was refused; nothing was saved or installed:\n" + NotVerified(),
       "Package refused"},
      {lang::kLangJapanese,
       QString::fromUtf8("ダウンロードしたパッケージは拒否されました。何も保存もインストールも"
                         "されていません:\nその署名は、このプログラムとともにインストールされたどの"
                         "更新鍵でも検証できません: ") +
           QString::fromStdString(keyFile_.string()),
       QString::fromUtf8("パッケージは拒否されました")},
      {lang::kLangGerman,
       QString::fromUtf8("Das heruntergeladene Paket wurde abgelehnt; nichts wurde gespeichert "
                         "oder installiert:\nSeine Signatur lässt sich mit keinem der mit diesem "
                         "Programm installierten Update-Schlüssel bestätigen: ") +
           QString::fromStdString(keyFile_.string()),
       QStringLiteral("Paket abgelehnt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    lang::SelectLanguage(c.language);
    DialogDriver driver("CheckVersionForm",
                        QStringLiteral("CheckVersion-refused-package-%1").arg(c.language));
    // The refusal comes before any install question, so only the download question needs an
    // answer.
    driver.answers[QStringLiteral("VersionQuestion")] = QMessageBox::Yes;
    ChooseTheFile(driver);
    Check(V(2, 0, 9, 9));
    ASSERT_EQ(driver.boxes.size(), 2u);
    EXPECT_EQ(driver.boxes[1].name, "SignatureErrorBox");
    EXPECT_EQ(driver.boxes[1].title, T(5));
    EXPECT_EQ(driver.boxes[1].text, c.text);
    EXPECT_EQ(driver.boxes[1].status, c.status);
    EXPECT_TRUE(NothingKept());
  }
  lang::SelectLanguage(lang::kLangEnglish);
}

// A verified package that cannot be kept, or whose installation cannot start, names the
// folder, the file or the program, why, and what to do, in the window's language; never
// the system's own text in the system's language.
TEST_F(CheckVersionTest, APackageNotKeptOrNotInstalledIsSaidInTheWindowsLanguage) {
  const QByteArray package = Package();
  server_->Route("/download/version/sdr.txt", 200, "2.1.0.5");
  server_->Route("/download/Sundrel.deb", 200, package);
  server_->Route("/download/Sundrel.deb.sig", 200, keys_.Sign(package));
  const std::filesystem::path folder = UpdateFolder();
  const QString folderText = QString::fromStdString(folder.string());
  const QString kept = QString::fromStdString((folder / "Sundrel.deb").string());
  const std::filesystem::path missingTool = root_.path() / "no-such-tool";
  const std::filesystem::path elsewhere = root_.path() / "elsewhere";
  struct Case {
    const char* name;
    int language;
    std::function<void()> arrange;
    QString text;
    bool installAsked;
  } cases[] = {
      // Someone else's folder in its place (a link is never followed).
      {"folder-is-a-link", lang::kLangEnglish,
       [&] {
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directories(folder.parent_path());
         // The update folder's path becomes a link to another folder. The form must not follow it,
         // and the test's end checks that nothing landed in the target.
         std::filesystem::create_directory_symlink(elsewhere, folder);
       },
       "The folder for downloaded packages is not a folder of this user alone, so nothing was "
       "saved or installed: " +
           folderText +
           "\nRemove it, or give it to this user alone, then check for a newer version again.",
       false},
      {"folder-is-a-link-ru", lang::kLangRussian, [] {},
       QString::fromUtf8("Папка для загруженных пакетов принадлежит не только этому "
                         "пользователю, поэтому ничего не сохранено и не установлено: ") +
           folderText +
           QString::fromUtf8("\nУдалите её или оставьте её только этому пользователю, затем "
                             "снова проверьте наличие новой версии."),
       false},
      // A folder where the package would go: the system's reason by its symbol.
      {"file-not-written", lang::kLangEnglish,
       [&] {
         // remove deletes the link itself, not its target. A directory then sits where the package
         // file would go, and writing the package fails.
         std::filesystem::remove(folder);
         std::filesystem::create_directories(folder / "Sundrel.deb" / "inside");
       },
       "The downloaded package could not be saved to this file; nothing was installed: " + kept +
           "\nThe system reported an error: EISDIR (21)\nMake sure this user may write there and "
           "the disk has room, then check for a newer version again.",
       false},
      {"file-not-written-fr", lang::kLangFrench, [] {},
       QString::fromUtf8("Le paquet téléchargé n’a pas pu être enregistré dans ce fichier\u00a0; "
                         "rien n’a été installé\u00a0: ") +
           kept + "\n" + Extra(lang::kLangFrench, lang::ExtraText::SystemErrorOther) +
           " EISDIR (21)\n" + Extra(lang::kLangFrench, lang::ExtraText::AdviceSavePackage),
       false},
      // The package tool is missing: the kept package is named for installing by hand.
      {"tool-missing", lang::kLangEnglish,
       [&] {
         // Clearing the folder lets the package be kept. Only starting the tool fails, so the
         // message can name the kept file for installing by hand.
         std::filesystem::remove_all(folder);
         setenv("SUNDREL_PACKAGE_TOOL", missingTool.c_str(), 1);
       },
       "The installation of the downloaded package could not be started.\nThis program is not "
       "installed: " +
           QString::fromStdString(missingTool.string()) +
           "\nThe package was kept; install it with the package manager: " + kept,
       true},
      {"tool-missing-ko", lang::kLangKorean, [&] { std::filesystem::remove(chosen_); },
       QString::fromUtf8("다운로드한 패키지의 설치를 시작할 수 없습니다.\n") +
           Extra(lang::kLangKorean, lang::ExtraText::ProgramMissing) + " " +
           QString::fromStdString(missingTool.string()) +
           QString::fromUtf8("\n패키지는 보관되었습니다. 패키지 관리자로 설치하십시오: ") + kept,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lang::SelectLanguage(c.language);
    c.arrange();
    DialogDriver driver("CheckVersionForm", QStringLiteral("CheckVersion-") + c.name);
    driver.answers[QStringLiteral("VersionQuestion")] = QMessageBox::Yes;
    driver.answers[QStringLiteral("InstallQuestion")] = QMessageBox::Yes;
    ChooseTheFile(driver);
    Check(V(2, 0, 9, 9));
    // When the package was kept, "install now?" came before the error, making three boxes instead
    // of two.
    ASSERT_EQ(driver.boxes.size(), c.installAsked ? 3u : 2u);
    const SeenBox& box = driver.boxes.back();
    EXPECT_EQ(box.name, "VersionErrorBox");
    EXPECT_EQ(box.title, T(5));
    EXPECT_EQ(box.text, c.text);
    // The status line of the verified package, in the window's language too.
    EXPECT_EQ(box.status, Extra(c.language, lang::ExtraText::StatusSignatureVerified));
  }
  lang::SelectLanguage(lang::kLangEnglish);
  // The link to "elsewhere" was never followed, so no package reached its target.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "Sundrel.deb")) << "the link was not followed";
  // The package tool never ran, including the case where it does not exist.
  EXPECT_FALSE(std::filesystem::exists(argvFile_));
}

// No file dialog handler is set, so the save dialog is not accepted. The form must stay open and
// not be transferring.
TEST_F(CheckVersionTest, CancelInTheFileDialogLeavesTheDialogOpen) {
  server_->Route("/download/version/sdr.txt", 200, "9.0.0.0");
  DialogDriver driver("CheckVersionForm", "CheckVersion-cancelled");
  driver.answers[QStringLiteral("VersionQuestion")] = QMessageBox::Yes;
  bool stayed = false;
  driver.whileOpen = [&](TTransferForm& form) {
    // Once the version question has been shown and no transfer runs, the form is pictured and
    // closed by its button.
    if (!driver.boxes.empty() && !form.Transferring()) {
      stayed = true;
      DialogDriver::Picture(form, "CheckVersion-cancelled-open");
      form.CloseButton()->click();
    }
  };
  Check(V(2, 0, 9, 9));
  EXPECT_TRUE(stayed);
  // Only the version file was requested, so the unaccepted save dialog started no download.
  EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/download/version/sdr.txt"}));
  EXPECT_TRUE(NothingKept());
}

}  // namespace
}  // namespace sdr::config::test
