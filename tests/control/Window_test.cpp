// Options, language, autostart and the window's life between tray and desktop.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ControlFixture.h"
#include "common/Paths.h"
#include "gui/Placement.h"
#include "gui/StartProgram.h"
#include "ipc/kvPrevInst.h"

namespace sdr::control::test {
namespace {

using Window = ControlFixture;

QString ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

void WriteFile(const QString& path, const QString& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text.toUtf8());
}

TEST_F(Window, IniFileNamedByCrc32OfTheUserName) {
  EXPECT_EQ(NameCrc32("abc"), 0xCA6598D0u);
  EXPECT_EQ(IniFileName("abc"), "CA6598D0.ini");
  EXPECT_EQ(IniFileName(""), "0000.ini");  // at least four digits
  EXPECT_EQ(IniFileName(QString::fromUtf8("J\xc3\xbcrgen")),
            QString::number(NameCrc32("J\xc3\xbcrgen"), 16).toUpper() + ".ini");  // UTF-8 bytes
  EXPECT_EQ(Form().IniPath(),
            QString::fromStdString((paths::UserConfigHome() / "sundrel").string()) + "/" +
                IniFileName(CurrentUserName()));
}

TEST_F(Window, OptionsFromTheIniFile) {
  const QString ini = IniFilePath();
  setenv("LC_ALL", "fr_FR.UTF-8", 1);  // the user's default language: French
  struct Case {
    const char* stored;  // nullptr: no key
    int language;
  };
  for (const Case& c : {Case{"7", 7}, Case{"9", 9}, Case{"0", 4}, Case{"10", 4}, Case{"abc", 4},
                        Case{nullptr, 4}}) {
    WriteFile(ini, c.stored != nullptr ? QStringLiteral("[Settings]\nLanguage=%1\n").arg(c.stored)
                                       : QStringLiteral("[Settings]\n"));
    EXPECT_EQ(ReadLanguage(ini), c.language) << (c.stored ? c.stored : "missing");
  }
  for (const auto& [stored, on] : {std::pair{"1", true}, std::pair{"0", false},
                                   std::pair{"yes", false}, std::pair{"", true}}) {
    WriteFile(ini, *stored != 0 ? QStringLiteral("[Settings]\nBalloon=%1\n").arg(stored)
                                : QStringLiteral("[Settings]\n"));
    EXPECT_EQ(ReadBalloon(ini), on) << stored;
  }
  // The window shows what the file says and writes back what the user sets.
  WriteFile(ini, QStringLiteral("[Other]\nBalloon=7\n\n[Settings]\nLanguage=abc\nBalloon=0\n"));
  Form();
  unsetenv("LC_ALL");
  EXPECT_EQ(Child<QComboBox>("ComboBox1")->currentIndex(), 3);  // French
  EXPECT_FALSE(Child<QCheckBox>("ChkBxBalloon")->isChecked());
  Child<QCheckBox>("ChkBxBalloon")->click();
  EXPECT_TRUE(ReadBalloon(ini));
  // Only that key changes; everything else in the file stays.
  EXPECT_EQ(ReadFile(ini), "[Other]\nBalloon=7\n\n[Settings]\nLanguage=abc\nBalloon=1\n");
}

TEST_F(Window, LanguageSwitchReappliesEveryCaption) {
  TControlForm& form = Form();
  form.show();
  auto* combo = Child<QComboBox>("ComboBox1");
  ASSERT_EQ(combo->count(), 9);
  const QStringList names = {"English",
                             "Deutsch",
                             QString::fromUtf8("Español"),
                             QString::fromUtf8("Français"),
                             "Italiano",
                             QString::fromUtf8("Русский"),
                             QString::fromUtf8("日本語"),
                             QString::fromUtf8("中文 (簡體)"),
                             QString::fromUtf8("한국어")};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(combo->itemText(i), names[i]);
  ASSERT_TRUE(ipc::WriteDataEx(Block("ntp.example.jp", 0.002, 0.018, 46000.5, 0)));
  form.RefreshStatus();

  combo->setCurrentIndex(6);  // Japanese
  const auto& ja = lang::LangJa;
  auto J = [&](int i) {
    return QString::fromUtf8(ja[static_cast<std::size_t>(i)].data(),
                             static_cast<qsizetype>(ja[static_cast<std::size_t>(i)].size()));
  };
  EXPECT_EQ(form.windowTitle(), "Sundrel - " + J(110));
  const std::pair<const char*, QString> captions[] = {
      {"Label16", J(112)},      {"Label14", J(16)},          {"Label12", J(44) + ":"},
      {"Label1", J(29) + ":"},  {"Label7", J(46) + ":"},     {"Label9", J(47) + ":"},
      {"Label5", J(45) + ":"},  {"Label6", J(111)},          {"Label15", J(20)},
      {"Label11", J(71) + ":"}, {"Label17", J(113)},         {"Label18", J(56) + ":"},
      {"Label3", J(109)},       {"Label8", "0.002 " + J(49)}};
  for (const auto& [name, text] : captions) EXPECT_EQ(Child<QLabel>(name)->text(), text) << name;
  EXPECT_EQ(Child<QPushButton>("Button23")->text(), J(103));
  EXPECT_EQ(Child<QPushButton>("Button1")->text(), J(106));
  EXPECT_EQ(Child<QCheckBox>("ChkBoxAutoStart")->text(), J(114));
  EXPECT_EQ(Child<QCheckBox>("ChkBxBalloon")->text(), J(130));
  const std::pair<const char*, int> entries[] = {
      {"Show1", 107}, {"Configuration1", 106}, {"Synchronizenow1", 103}, {"Exit1", 108}};
  for (const auto& [name, index] : entries) {
    EXPECT_EQ(form.TrayMenu()->findChild<QAction*>(name)->text(), J(index)) << name;
  }
  EXPECT_EQ(ReadLanguage(form.IniPath()), 7);
  Screenshot(form, "window-japanese");

  // The homepage link follows the language.
  QTest::mouseClick(Child<QLabel>("Label13"), Qt::LeftButton);
  combo->setCurrentIndex(0);
  QTest::mouseClick(Child<QLabel>("Label13"), Qt::LeftButton);
  EXPECT_EQ(opened_,
            QStringList({"https://www.sundrel.example/ja/", "https://www.sundrel.example"}));
  EXPECT_EQ(form.windowTitle(), "Sundrel - Control Center");
  EXPECT_EQ(ReadLanguage(form.IniPath()), 1);
}

TEST_F(Window, LanguageKeptForTheRunWhenTheFolderCannotBeMade) {
  TControlForm& form = Form();
  // A file where the folder should be.
  const QString folder = QFileInfo(form.IniPath()).absolutePath();
  QDir(folder).removeRecursively();
  WriteFile(folder + "-x", "");
  ASSERT_TRUE(QFile::rename(folder + "-x", folder));
  Child<QComboBox>("ComboBox1")->setCurrentIndex(1);
  QMessageBox* box = Box("LanguageErrorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), form.windowTitle());
  EXPECT_EQ(form.windowTitle(), "Sundrel - " + T(110));
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  box->done(0);
  EXPECT_EQ(lang::CurrentLanguage(), lang::kLangGerman);
}

TEST_F(Window, AutostartEntry) {
  const QString entry = AutostartFilePath();
  EXPECT_FALSE(Child<QCheckBox>("ChkBoxAutoStart")->isChecked());
  Child<QCheckBox>("ChkBoxAutoStart")->click();
  EXPECT_TRUE(ReadFile(entry).contains("\nExec=/opt/sundrel/bin/SdrControl starthidden\n"));
  EXPECT_TRUE(IsAutostartOn(executable_));
  form_.reset();
  EXPECT_TRUE(Child<QCheckBox>("ChkBoxAutoStart")->isChecked());  // a new window reads it

  // Another path, or without " starthidden": unchecked; checking overwrites it.
  for (const char* exec : {"/usr/bin/SdrControl starthidden", "/opt/sundrel/bin/SdrControl",
                           "/opt/sundrel/bin/SdrControl starthidden --x"}) {
    WriteFile(entry, QStringLiteral("[Desktop Entry]\nType=Application\nExec=%1\n").arg(exec));
    form_.reset();
    EXPECT_FALSE(Child<QCheckBox>("ChkBoxAutoStart")->isChecked()) << exec;
  }
  Child<QCheckBox>("ChkBoxAutoStart")->click();
  EXPECT_TRUE(IsAutostartOn(executable_));
  Child<QCheckBox>("ChkBoxAutoStart")->click();
  EXPECT_FALSE(QFile::exists(entry));

  // A path with a blank still starts: quoted as the desktop-entry format wants.
  EXPECT_EQ(AutostartExec("/opt/my apps/SdrControl"), "\"/opt/my apps/SdrControl\" starthidden");
}

// Paths the desktop-entry format treats specially still give a valid entry that starts
// exactly that program.
TEST_F(Window, AutostartEntryForUnusualPaths) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {{"/opt/100%/SdrControl", "/opt/100%%/SdrControl starthidden"},
                        {"/opt/my 100%/SdrControl", "\"/opt/my 100%%/SdrControl\" starthidden"},
                        {"/opt/a$b/SdrControl", "\"/opt/a\\$b/SdrControl\" starthidden"}};
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  for (const Case& c : cases) {
    EXPECT_EQ(AutostartExec(c.path), c.exec);
    ASSERT_TRUE(SetAutostart(c.path, true));
    EXPECT_TRUE(IsAutostartOn(c.path)) << c.path;
    if (validator.isEmpty()) continue;
    QProcess check;
    check.start(validator, {AutostartFilePath()});
    ASSERT_TRUE(check.waitForFinished(60000));
    EXPECT_EQ(check.exitCode(), 0) << c.path << ": " << check.readAllStandardOutput().toStdString();
  }
  if (validator.isEmpty()) GTEST_SKIP() << "desktop-file-validate is not installed";
}

// desktop-file-validate's complaints about an entry; empty when it is clean or the tool is
// not installed (then `checked` stays false).
QString Invalid(const QString& entry, bool* checked = nullptr) {
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  if (checked != nullptr) *checked = !validator.isEmpty();
  if (validator.isEmpty()) return {};
  QProcess check;
  check.start(validator, {entry});
  if (!check.waitForFinished(60000)) return QStringLiteral("desktop-file-validate hangs");
  if (check.exitCode() == 0) return {};
  return QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
}

// $XDG_CONFIG_DIRS for one case; the previous value comes back when the case ends.
class ConfigDirs {
 public:
  explicit ConfigDirs(const char* value) {
    if (const char* old = std::getenv("XDG_CONFIG_DIRS")) previous_ = old;
    if (value != nullptr) {
      setenv("XDG_CONFIG_DIRS", value, 1);
    } else {
      unsetenv("XDG_CONFIG_DIRS");
    }
  }
  ~ConfigDirs() {
    if (previous_) {
      setenv("XDG_CONFIG_DIRS", previous_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_DIRS");
    }
  }
  ConfigDirs(const ConfigDirs&) = delete;
  ConfigDirs& operator=(const ConfigDirs&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The entry the package installs for every user.
QString PackagedEntry() {
  return ReadFile(QStringLiteral(SDR_PACKAGED_AUTOSTART));
}

// The system folders are those of $XDG_CONFIG_DIRS in order (default /etc/xdg), always
// below the test's root, never the real /etc.
TEST_F(Window, AutostartSystemFoldersFollowTheRoot) {
  const QString root = QString::fromStdString(root_.path().string());
  const QString name = "/autostart/sundrel-control.desktop";
  struct Case {
    const char* dirs;  // nullptr: not set
    QStringList files;
  };
  const Case cases[] = {
      {nullptr, {root + "/etc/xdg" + name}},
      {"", {root + "/etc/xdg" + name}},
      {"/etc/xdg/xdg-ubuntu:/etc/xdg/",
       {root + "/etc/xdg/xdg-ubuntu" + name, root + "/etc/xdg" + name}},
      {"relative/xdg::/opt/xdg", {root + "/opt/xdg" + name}},  // relative folders are invalid
  };
  for (const Case& c : cases) {
    ConfigDirs dirs(c.dirs);
    EXPECT_EQ(SystemAutostartFilePaths(), c.files) << (c.dirs ? c.dirs : "unset");
  }
}

// The box shows whether the session starts the program: the user's entry, when there is
// one, overrides the system entry of the same name.
TEST_F(Window, AutostartStateWithAndWithoutTheSystemEntry) {
  ConfigDirs dirs(nullptr);
  const QString user = AutostartFilePath();
  const QString system = SystemAutostartFilePaths().front();
  const QString normal = QStringLiteral(
      "[Desktop Entry]\nType=Application\nName=Sundrel\n"
      "Exec=/opt/sundrel/bin/SdrControl starthidden\n");
  struct Case {
    const char* system;  // extra lines of the system entry; nullptr: none
    const char* user;    // extra lines of the user's entry; nullptr: none
    bool on;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {nullptr, "", true},
      {nullptr, "Hidden=true\n", false},
      {nullptr, "X-GNOME-Autostart-enabled=false\n", false},
      {"", nullptr, true},
      {"", "", true},
      {"", "Hidden=true\n", false},
      {"", "X-GNOME-Autostart-enabled=false\n", false},
      {"", "Hidden = true\n", false},  // blanks around "=" do not count
      {"", "Hidden=false\n", true},
      {"", "# Hidden=true\n[Other]\nHidden=true\n", true},  // not keys of the entry
      {"Hidden=true\n", nullptr, false},                    // the package's entry switched off
      {"Hidden=true\n", "", true},
  };
  for (const Case& c : cases) {
    QFile::remove(user);
    QFile::remove(system);
    if (c.system != nullptr) WriteFile(system, PackagedEntry() + c.system);
    if (c.user != nullptr) WriteFile(user, normal + c.user);
    form_.reset();
    const std::string label = std::string("system ") + (c.system ? c.system : "(none)") +
                              ", user " + (c.user ? c.user : "(none)");
    EXPECT_EQ(IsAutostartOn(executable_), c.on) << label;
    EXPECT_EQ(Child<QCheckBox>("ChkBoxAutoStart")->isChecked(), c.on) << label;
  }

  // Only the most important system folder's entry counts, Hidden included.
  ConfigDirs two("/opt/first:/opt/second");
  const QStringList systems = SystemAutostartFilePaths();
  ASSERT_EQ(systems.size(), 2);
  QFile::remove(user);
  WriteFile(systems[1], PackagedEntry());
  EXPECT_TRUE(IsAutostartOn(executable_));
  WriteFile(systems[0], PackagedEntry() + "Hidden=true\n");
  EXPECT_FALSE(IsAutostartOn(executable_));
}

// Switching off while the package's entry exists leaves an entry of the user's own that
// hides it; switching on writes the normal entry again.
TEST_F(Window, AutostartSwitchOverTheSystemEntry) {
  ConfigDirs dirs(nullptr);
  const QString user = AutostartFilePath();
  const QString system = SystemAutostartFilePaths().front();
  WriteFile(system, PackagedEntry());
  TControlForm& form = Form();
  form.show();
  auto* box = Child<QCheckBox>("ChkBoxAutoStart");
  EXPECT_TRUE(box->isChecked());

  box->click();
  EXPECT_FALSE(box->isChecked());
  const QString hidden = ReadFile(user);
  EXPECT_TRUE(hidden.contains("\nHidden=true\n")) << hidden.toStdString();
  EXPECT_TRUE(hidden.contains("\nX-GNOME-Autostart-enabled=false\n")) << hidden.toStdString();
  EXPECT_EQ(Invalid(user), "");
  EXPECT_EQ(ReadFile(system), PackagedEntry());  // the package's entry stays as it was
  EXPECT_FALSE(IsAutostartOn(executable_));
  Screenshot(form, "autostart-off-over-system-entry");
  form_.reset();
  EXPECT_FALSE(Child<QCheckBox>("ChkBoxAutoStart")->isChecked());  // a new window reads it

  Child<QCheckBox>("ChkBoxAutoStart")->click();
  const QString normal = ReadFile(user);
  EXPECT_TRUE(normal.contains("\nExec=/opt/sundrel/bin/SdrControl starthidden\n"));
  EXPECT_FALSE(normal.contains("Hidden"));
  EXPECT_EQ(Invalid(user), "");
  form_.reset();
  EXPECT_TRUE(Child<QCheckBox>("ChkBoxAutoStart")->isChecked());

  // Without a system entry, off removes the user's entry again.
  QFile::remove(system);
  Child<QCheckBox>("ChkBoxAutoStart")->click();
  EXPECT_FALSE(QFile::exists(user));
  EXPECT_FALSE(IsAutostartOn(executable_));

  // A system entry in a later folder of $XDG_CONFIG_DIRS is masked the same way.
  ConfigDirs two("/opt/first:/opt/second");
  WriteFile(SystemAutostartFilePaths().back(), PackagedEntry());
  EXPECT_TRUE(IsAutostartOn(executable_));
  ASSERT_TRUE(SetAutostart(executable_, false));
  EXPECT_TRUE(ReadFile(user).contains("\nHidden=true\n"));
  EXPECT_FALSE(IsAutostartOn(executable_));
}

// Program paths the desktop-entry format treats specially: both entries stay valid and
// are read back as written.
TEST_F(Window, AutostartSwitchOverTheSystemEntryForUnusualPaths) {
  ConfigDirs dirs(nullptr);
  WriteFile(SystemAutostartFilePaths().front(), PackagedEntry());
  bool validated = false;
  for (const char* path : {"/opt/my 100%/SdrControl", "/opt/100%/SdrControl",
                           "/opt/my apps/Sdr Control", "/opt/a$b/SdrControl"}) {
    ASSERT_TRUE(SetAutostart(path, false));
    EXPECT_FALSE(IsAutostartOn(path)) << path;
    EXPECT_TRUE(ReadFile(AutostartFilePath()).contains("\nExec=" + AutostartExec(path) + "\n"));
    EXPECT_EQ(Invalid(AutostartFilePath(), &validated), "") << path;
    ASSERT_TRUE(SetAutostart(path, true));
    EXPECT_TRUE(IsAutostartOn(path)) << path;
    EXPECT_EQ(Invalid(AutostartFilePath()), "") << path;
  }
  if (!validated) GTEST_SKIP() << "desktop-file-validate is not installed";
}

// The caption stands as it is (no application name appended by the platform), the window
// is centred on first use, and a configuration program that cannot be started says why.
TEST_F(Window, CaptionPlacementAndConfigurationStart) {
  TControlForm& form = Form();
  EXPECT_TRUE(QGuiApplication::applicationDisplayName() == QGuiApplication::applicationName());
  EXPECT_EQ(form.windowTitle(), "Sundrel - Control Center");
  EXPECT_EQ(form.pos(), gui::CentredPosition(gui::ScreenArea(&form), form.size()));

  startError_ = "No such file or directory SdrConfig";
  form.TrayMenu()->findChild<QAction*>("Configuration1")->trigger();
  QMessageBox* box = Box("StartProgramErrorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), startError_);
  EXPECT_EQ(box->windowTitle(), form.windowTitle());
  box->done(0);
  // The real starter names a program found nowhere as not installed.
  EXPECT_EQ(gui::StartProgram("sdr-no-such-program", {}),
            "This program is not installed: sdr-no-such-program");
}

// In every language the options fit: no check box or label is cut.
TEST_F(Window, EveryLanguageFits) {
  TControlForm& form = Form();
  form.show();
  for (int language = 1; language <= lang::kLanguageCount; ++language) {
    Child<QComboBox>("ComboBox1")->setCurrentIndex(language - 1);
    QCoreApplication::processEvents();
    for (QCheckBox* box : form.findChildren<QCheckBox*>()) {
      EXPECT_GE(box->width(), box->sizeHint().width())
          << language << " " << box->text().toStdString();
    }
    Screenshot(form, QString("window-language-%1").arg(language).toLatin1().constData());
  }
}

TEST_F(Window, CloseAndMinimizeHideExitEnds) {
  TControlForm& form = Form();
  QSignalSpy ended(&form, &TControlForm::Ended);
  form.show();
  EXPECT_FALSE(form.close());  // refused: hidden to the tray
  EXPECT_FALSE(form.isVisible());
  form.ShowWindow();
  EXPECT_TRUE(form.isVisible());
  form.showMinimized();
  ASSERT_TRUE(Until([&] { return !form.isVisible(); }));
  EXPECT_FALSE(form.isMinimized());

  // No tray (none at start, or it went away): the window never disappears for good.
  trayAvailable_ = false;
  form.RefreshStatus();
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());
  form.ShowWindow();
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());
  trayAvailable_ = true;
  form.RefreshStatus();

  EXPECT_EQ(ended.count(), 0);
  form.TrayMenu()->findChild<QAction*>("Exit1")->trigger();
  EXPECT_EQ(ended.count(), 1);
  EXPECT_TRUE(form.Closing());
  EXPECT_FALSE(form.isVisible());
}

// No tray at start: hiding would lose the program, so close and minimize only minimize;
// when a tray turns up later, the icon is added and hiding works again.
TEST_F(Window, NoTrayAtStartKeepsTheWindowReachable) {
  trayAvailable_ = false;
  TControlForm& form = Form();
  form.show();
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());
  form.ShowWindow();
  EXPECT_FALSE(form.isMinimized());
  trayAvailable_ = true;
  form.RefreshStatus();
  EXPECT_FALSE(form.close());
  EXPECT_FALSE(form.isVisible());
}

// A second start in the session hands over to this window's guard: the hidden window
// comes back; the parameters are dropped (the Control-Center takes none).
TEST_F(Window, SecondStartBringsTheHiddenWindowBack) {
  TControlForm& form = Form();
  form.show();
  form.HideToTray();
  ASSERT_FALSE(form.isVisible());
  std::atomic<bool> sent{false};
  std::thread second([&] {
    sent = ipc::SendToPrevInstance(ipc::PrevInstName(ipc::kControlInstancePipe), {"starthidden"});
  });
  EXPECT_TRUE(Until([&] { return form.isVisible(); }));
  second.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(form.isMinimized());
}

TEST_F(Window, TrayMenuInItsOwnLook) {
  TControlForm& form = Form();
  QMenu* menu = form.TrayMenu();
  QStringList texts;
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(texts, QStringList({"Start the program", "-", "Configuration", "Synchronize now", "-",
                                "Exit"}));
  menu->popup(QPoint(100, 100));
  Spin(100);
  menu->setActiveAction(menu->actions().at(2));
  Spin(100);
  const QImage image = menu->grab().toImage();
  Screenshot(*menu, "tray-menu");
  // The side band: the gradient from light to dark blue down the left edge.
  const QColor top = image.pixelColor(8, 3);
  const QColor bottom = image.pixelColor(8, image.height() - 30);
  EXPECT_GT(top.blue(), bottom.blue());
  EXPECT_GT(top.red(), bottom.red() + 60);
  menu->hide();
}

}  // namespace
}  // namespace sdr::control::test
