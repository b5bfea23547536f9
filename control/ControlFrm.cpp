/*
 * Builds and runs the Control-Center window. The constructor fills in missing hooks, lays out the
 * panel and tray, takes the language and balloon option from the ini file and starts a one-second
 * timer. On each tick RefreshStatus reads the shared status block, switches between the value grid
 * and the clickable no-service text, and announces a new synchronization in a tray message.
 * ApplyTexts sets every caption and resizes the fixed-size window after each language change. A
 * manual synchronization hands the password and Button23 to ManualSyncRun, which calls back
 * FinishSynchronization; SyncIdle then restores the button. Close and minimize only hide to the
 * tray; only closing_, set by Exit, lets the window really close.
 */
#include "control/ControlFrm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/DateTime.h"
#include "control/ClickLabel.h"
#include "control/ControlSettings.h"
#include "control/DrawMenu.h"
#include "control/Sparkline.h"
#include "gui/Balloon.h"
#include "gui/ErrorText.h"
#include "gui/ManualSync.h"
#include "gui/ManualSyncRun.h"
#include "gui/Pictures.h"
#include "gui/Placement.h"
#include "gui/StartProgram.h"
#include "gui/TimeText.h"
#include "gui/kvPrevInst.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "ipc/kvPrevInst.h"
#include "lang/LangUnit.h"
#include "platform/SystemClock.h"

namespace sdr::control {

using gui::AppIcon;
using gui::ClockBanner;
using gui::kMenuImageCount;
using gui::LocalTimeText;
using gui::MenuImage;
using gui::SyncResultPresentation;
using gui::SyncResultText;

namespace {

// Usual width of the whole window in pixels, banner included; ApplyTexts makes it wider only when
// the panel's minimum width plus kBannerWidth is larger.
constexpr int kClientWidth = 542;
// Fixed width of the clock banner; it is also added to the panel's minimum width when the window
// width is computed.
constexpr int kBannerWidth = 150;
// How long a tray message stays, in milliseconds: ten seconds.
constexpr int kTrayMessageMs = 10000;
constexpr int kMaxPasswordChars = 255;
// The maker's homepage; the languages other than English have their own paths.
constexpr const char* kHomepage = "https://www.sundrel.example";
constexpr const char* kHomepageText = "www.sundrel.example";

// Returns the text at this index in the language last chosen with lang::SelectLanguage, so
// captions follow the current selection.
QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// Fixed point with three decimals and the locale's decimal mark, no digit grouping.
QString Seconds(double value) {
  // A default QLocale, so the decimal mark follows the system settings. For example, 1234.5 in an
  // English locale gives "1234.500", not "1,234.500".
  QLocale locale;
  locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
  return locale.toString(value, 'f', 3);
}

// Password characters show as "*".
class PasswordStyle : public QProxyStyle {
 public:
  // Only the two password hints are changed; every other hint goes to the base style.
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    // A delay of zero masks each typed character at once instead of showing it briefly.
    if (hint == SH_LineEdit_PasswordMaskDelay) return 0;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

// The bold label starts empty; ApplyTexts fills in its text, so the text can change with the
// language.
QLabel* Heading(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

// A label with only an object name; its text comes from ApplyTexts or ShowValues.
QLabel* Plain(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

// A forged status block is shown as no service; the reason goes to standard error once.
void SayRefusalOnce(const std::string& refusal) {
  // The flag is static and shared by all calls, so once one refusal is printed no later one is,
  // even with a different text. An empty refusal neither prints nor uses up the flag.
  static bool said = false;
  if (said || refusal.empty()) return;
  said = true;
  std::fprintf(stderr, "SdrControl: %s\n", refusal.c_str());
}

}  // namespace

// Each empty hook is replaced by the real desktop call, so a caller can supply only the hooks it
// wants to replace.
TControlForm::TControlForm(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.trayAvailable)
    hooks_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!hooks_.startProgram) {
    hooks_.startProgram = gui::StartProgram;
  }
  if (!hooks_.openUrl) hooks_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (hooks_.executable.isEmpty()) hooks_.executable = QCoreApplication::applicationFilePath();

  setObjectName(QStringLiteral("ControlForm"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(AppIcon());
  syncRun_ = new gui::ManualSyncRun(this);
  connect(syncRun_, &gui::ManualSyncRun::BalloonShown, this, &TControlForm::ButtonBalloon);
  syncRun_->SetOnDone([this](const gui::ManualSyncCall& call) { FinishSynchronization(call); });

  // The ini path must be known before the language and balloon settings are read below.
  iniPath_ = IniFilePath();
  // The layout comes before the language, so ComboBox1 exists when its index is set.
  BuildLayout();

  const int language = ReadLanguage(iniPath_);
  lang::SelectLanguage(language);
  // Signals are blocked so that setting the index does not call ChangeLanguage, which would write
  // the ini file straight back. The combo index is zero-based, while language numbers start at 1.
  ComboBox1->blockSignals(true);
  ComboBox1->setCurrentIndex(lang::CurrentLanguage() - 1);
  ComboBox1->blockSignals(false);

  PrevInst = new gui::TkvPrevInst(this);
  PrevInst->SetAllowShow(true);
  PrevInst->SetUniqeID(QString::fromStdString(ipc::PrevInstName(ipc::kControlInstancePipe)));

  // The tray must exist before ApplyTexts, which names the menu actions, and before CheckTray,
  // which shows the icon.
  BuildTray();
  ApplyTexts();
  // The tooltip is taken once here, from the title that ApplyTexts just set.
  TrayIcon->setToolTip(windowTitle());
  // trayWasAvailable_ starts false, so this first check shows the icon whenever a tray exists.
  CheckTray();

  // Replaces the checked default set in BuildLayout with the stored choice.
  ChkBxBalloon->setChecked(ReadBalloon(iniPath_));
  // The timer does not fire at once, so the first read comes one second after start. Until then
  // the value grid is shown with empty values, because ShowValues has no block yet.
  StatusTimer.setInterval(1000);
  connect(&StatusTimer, &QTimer::timeout, this, &TControlForm::RefreshStatus);
  StatusTimer.start();
  // Read from the system's autostart entry for this executable, not from the ini file.
  ChkBoxAutoStart->setChecked(IsAutostartOn(hooks_.executable));

  // A session manager's save request ends the program through Exit, the same path the tray menu's
  // exit entry takes.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { Exit(); });
  // Centred on the screen, also for a start after another copy ended elsewhere.
  move(gui::CentredPosition(gui::ScreenArea(this), size()));
}

// The balloon and the tray icon are removed before the child widgets are destroyed.
TControlForm::~TControlForm() {
  RemoveBalloon();
  if (TrayIcon != nullptr) TrayIcon->hide();
}

void TControlForm::BuildLayout() {
  // A white panel on the left holds every control; the clock banner takes the fixed-width column
  // on the right.
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  panel_ = new QWidget(this);
  panel_->setObjectName(QStringLiteral("Panel"));
  panel_->setAutoFillBackground(true);
  QPalette white = panel_->palette();
  white.setColor(QPalette::Window, Qt::white);
  panel_->setPalette(white);
  outer->addWidget(panel_, 1);

  banner_ = new QLabel(this);
  banner_->setObjectName(QStringLiteral("ClockBanner"));
  banner_->setFixedWidth(kBannerWidth);
  // The banner's pixmap is stretched to the label; ApplyTexts renders it at the exact size anyway.
  banner_->setScaledContents(true);
  outer->addWidget(banner_);

  auto* v = new QVBoxLayout(panel_);
  v->setContentsMargins(12, 8, 12, 12);
  v->setSpacing(6);

  Label16 = Heading(panel_, "Label16");
  v->addWidget(Label16);
  Label13 = new ClickLabel(panel_);
  Label13->setObjectName(QStringLiteral("Label13"));
  Label13->SetUnderlineOnHover(true);
  Label13->setAlignment(Qt::AlignCenter);
  Label13->setText(QString::fromLatin1(kHomepageText));
  {
    QFont f(QStringLiteral("Verdana"));
    f.setPixelSize(19);
    f.setBold(true);
    Label13->setFont(f);
    QPalette p = Label13->palette();
    p.setColor(QPalette::WindowText, Qt::blue);
    Label13->setPalette(p);
  }
  connect(Label13, &ClickLabel::clicked, this, &TControlForm::OpenHomepage);
  v->addWidget(Label13);

  Label14 = Heading(panel_, "Label14");
  // The last day's offsets on the status's heading line, word-sized: the status's values
  // keep the width of the window.
  sparkline_ = new TSparkline(panel_);
  auto* heading = new QHBoxLayout;
  heading->addWidget(Label14, 1);
  heading->addWidget(sparkline_);
  v->addLayout(heading);
  // Has two pages: the value grid while a status block can be read, and Label6 while it cannot.
  // RefreshStatus switches between them.
  statusStack_ = new QStackedWidget(panel_);
  statusPanel_ = new QWidget(statusStack_);
  auto* grid = new QGridLayout(statusPanel_);
  grid->setContentsMargins(8, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(3);
  Label12 = Plain(statusPanel_, "Label12");
  Label4 = Plain(statusPanel_, "Label4");
  Label1 = Plain(statusPanel_, "Label1");
  Label2 = Plain(statusPanel_, "Label2");
  Label7 = Plain(statusPanel_, "Label7");
  Label8 = Plain(statusPanel_, "Label8");
  Label9 = Plain(statusPanel_, "Label9");
  Label10 = Plain(statusPanel_, "Label10");
  Label5 = Plain(statusPanel_, "Label5");
  Label3 = Plain(statusPanel_, "Label3");
  // Caption and value pairs in display order. Only the value column can be selected, so the
  // numbers can be copied.
  const std::array<std::pair<QLabel*, QLabel*>, 5> rows = {
      {{Label12, Label4}, {Label1, Label2}, {Label7, Label8}, {Label9, Label10}, {Label5, Label3}}};
  int row = 0;
  for (const auto& [caption, value] : rows) {
    grid->addWidget(caption, row, 0);
    grid->addWidget(value, row, 1);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ++row;
  }
  // The value column takes all spare width, so long server names stay on one line.
  grid->setColumnStretch(1, 1);
  statusStack_->addWidget(statusPanel_);
  Label6 = new ClickLabel(statusStack_);
  Label6->setObjectName(QStringLiteral("Label6"));
  Label6->setWordWrap(true);
  Label6->setAlignment(Qt::AlignCenter);
  Label6->setAutoFillBackground(true);
  {
    QPalette p = Label6->palette();
    p.setColor(QPalette::WindowText, Qt::blue);
    p.setColor(QPalette::Window, Qt::white);
    Label6->setPalette(p);
  }
  // Clicking the no-service text starts the configuration program with the argument "service".
  connect(Label6, &ClickLabel::clicked, this,
          [this] { StartConfiguration({QStringLiteral("service")}); });
  statusStack_->addWidget(Label6);
  statusStack_->setCurrentWidget(statusPanel_);
  v->addWidget(statusStack_);

  Label15 = Heading(panel_, "Label15");
  v->addWidget(Label15);
  auto* manual = new QHBoxLayout;
  manual->setContentsMargins(8, 0, 0, 0);
  Label11 = Plain(panel_, "Label11");
  PasswordEdit = new QLineEdit(panel_);
  PasswordEdit->setObjectName(QStringLiteral("PasswordEdit"));
  auto* passwordStyle = new PasswordStyle;
  passwordStyle->setParent(PasswordEdit);  // lives until the field is gone
  PasswordEdit->setStyle(passwordStyle);
  PasswordEdit->setEchoMode(QLineEdit::Password);
  // The request has room for 255 UTF-16 code units; QLineEdit counts the same units.
  PasswordEdit->setMaxLength(kMaxPasswordChars);
  Button23 = new QPushButton(panel_);
  Button23->setObjectName(QStringLiteral("Button23"));
  {
    QFont f = Button23->font();
    f.setBold(true);
    Button23->setFont(f);
  }
  // The larger icon and minimum height leave room for the animation that replaces the caption
  // during a synchronization.
  Button23->setIconSize(QSize(24, 24));
  Button23->setMinimumHeight(34);
  connect(Button23, &QPushButton::clicked, this, &TControlForm::ManualSynchronization);
  manual->addWidget(Label11);
  manual->addWidget(PasswordEdit, 1);
  manual->addWidget(Button23);
  v->addLayout(manual);

  Label17 = Heading(panel_, "Label17");
  v->addWidget(Label17);
  auto* settings = new QGridLayout;
  settings->setContentsMargins(8, 0, 0, 0);
  ChkBoxAutoStart = new QCheckBox(panel_);
  ChkBoxAutoStart->setObjectName(QStringLiteral("ChkBoxAutoStart"));
  // clicked fires only on user action, not on setChecked, so the constructor's setChecked calls do
  // not rewrite the autostart entry or the ini file.
  connect(ChkBoxAutoStart, &QCheckBox::clicked, this,
          [this](bool checked) { SetAutostart(hooks_.executable, checked); });
  ChkBxBalloon = new QCheckBox(panel_);
  ChkBxBalloon->setObjectName(QStringLiteral("ChkBxBalloon"));
  ChkBxBalloon->setChecked(true);
  connect(ChkBxBalloon, &QCheckBox::clicked, this,
          [this](bool checked) { WriteBalloon(iniPath_, checked); });
  Button1 = new QPushButton(panel_);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setIcon(QIcon(MenuImage(4)));
  // With no arguments the configuration program opens without a specific page requested.
  connect(Button1, &QPushButton::clicked, this, [this] { StartConfiguration({}); });
  Label18 = Plain(panel_, "Label18");
  ComboBox1 = new QComboBox(panel_);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  // Sized by a fixed length, not by measuring all nine names: the CJK fonts are then
  // loaded only when the list opens or one of those languages is chosen.
  ComboBox1->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  ComboBox1->setMinimumContentsLength(12);
  // Items are added in language-number order, so index plus one is the number that ChangeLanguage
  // receives.
  for (int n = 1; n <= lang::kLanguageCount; ++n) {
    const std::string_view name = lang::LanguageName(n);
    ComboBox1->addItem(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  }
  connect(ComboBox1, &QComboBox::currentIndexChanged, this,
          [this](int index) { ChangeLanguage(index + 1); });
  settings->addWidget(ChkBoxAutoStart, 0, 0, 1, 2);
  settings->addWidget(ChkBxBalloon, 1, 0, 1, 2);
  auto* languageRow = new QHBoxLayout;
  languageRow->addWidget(Label18);
  languageRow->addWidget(ComboBox1, 1);
  // The language row and Button1 share the last grid row; the first two rows span both columns.
  settings->addLayout(languageRow, 2, 0);
  settings->addWidget(Button1, 2, 1);
  settings->setColumnStretch(0, 1);
  v->addLayout(settings);
}

// menuStyle_ is declared before trayMenu_, so the menu is destroyed first and never draws with a
// freed style. Both are held by unique_ptr because the menu has no parent widget.
void TControlForm::BuildTray() {
  std::vector<QPixmap> images;
  for (int i = 0; i < kMenuImageCount; ++i) images.push_back(MenuImage(i));
  menuStyle_ = std::make_unique<TDrawMenuStyle>(ControlDrawMenu(font(), images));
  trayMenu_ = std::make_unique<QMenu>();
  trayMenu_->setObjectName(QStringLiteral("TrayPopupMenu"));
  trayMenu_->setStyle(menuStyle_.get());
  Show1 = trayMenu_->addAction(QIcon(images[1]), QString());
  Show1->setObjectName(QStringLiteral("Show1"));
  trayMenu_->addSeparator();
  Configuration1 = trayMenu_->addAction(QIcon(images[4]), QString());
  Configuration1->setObjectName(QStringLiteral("Configuration1"));
  Synchronizenow1 = trayMenu_->addAction(QIcon(images[3]), QString());
  Synchronizenow1->setObjectName(QStringLiteral("Synchronizenow1"));
  trayMenu_->addSeparator();
  Exit1 = trayMenu_->addAction(QIcon(images[2]), QString());
  Exit1->setObjectName(QStringLiteral("Exit1"));
  connect(Show1, &QAction::triggered, this, &TControlForm::ShowWindow);
  connect(Configuration1, &QAction::triggered, this, [this] { StartConfiguration({}); });
  connect(Synchronizenow1, &QAction::triggered, this, &TControlForm::ManualSynchronization);
  connect(Exit1, &QAction::triggered, this, &TControlForm::Exit);

  TrayIcon = new QSystemTrayIcon(AppIcon(), this);
  TrayIcon->setContextMenu(trayMenu_.get());
  // A single or double click on the icon shows the window; the context click is left to the menu.
  connect(TrayIcon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              ShowWindow();
            }
          });
}

void TControlForm::ApplyTexts() {
  setWindowTitle(QStringLiteral("Sundrel - ") + T(110));
  Label16->setText(T(112));
  Label14->setText(T(16));
  Label12->setText(T(44) + QLatin1Char(':'));
  sparkline_->ApplyTexts();
  Label1->setText(T(29) + QLatin1Char(':'));
  Label7->setText(T(46) + QLatin1Char(':'));
  Label9->setText(T(47) + QLatin1Char(':'));
  Label5->setText(T(45) + QLatin1Char(':'));
  Label6->setText(T(111));
  Label15->setText(T(20));
  Label11->setText(T(71) + QLatin1Char(':'));
  // While a synchronization runs, the caption belongs to the animation; SyncIdle puts the text
  // back afterwards.
  if (!SyncBusy()) {
    // The button keeps its width while the animation replaces the caption.
    Button23->setText(T(103));
    // The minimum is cleared and then set to the new caption's hint, so the width fits this
    // language's text and then holds while the animation runs.
    Button23->setMinimumWidth(0);
    Button23->setMinimumWidth(Button23->sizeHint().width());
  }
  Label17->setText(T(113));
  ChkBoxAutoStart->setText(T(114));
  ChkBxBalloon->setText(T(130));
  Button1->setText(T(106));
  Label18->setText(T(56) + QLatin1Char(':'));
  Show1->setText(T(107));
  Configuration1->setText(T(106));
  Synchronizenow1->setText(T(103));
  Exit1->setText(T(108));
  // The value texts carry words of the language too ("Seconds", "deactivated").
  ShowValues();

  // Fixed width; the height follows the texts of the language.
  panel_->adjustSize();
  const int height = std::max(panel_->sizeHint().height(), panel_->minimumSizeHint().height());
  // At least the usual width; wider when a language's check box or label needs it.
  const int width = std::max(kClientWidth, panel_->minimumSizeHint().width() + kBannerWidth);
  setFixedSize(width, height);
  // The banner picture is rendered at exactly the window's new height.
  banner_->setPixmap(ClockBanner(QSize(kBannerWidth, height)));
}

void TControlForm::ShowValues() {
  // Nothing is shown until a block has been read. After that the last block stays in block_, so a
  // language change can redraw the values in the new words.
  if (!block_) return;
  const ipc::StatusBlock& b = *block_;
  Label2->setText(QString::fromStdU16String(b.server));
  // A zero lastSynchronized means no synchronization has happened yet. Both times are then
  // cleared, while server, offset and delay are still shown. A zero next time shows the text at
  // index 109 in place of a time.
  if (b.lastSynchronized != 0) {
    Label4->setText(LocalTimeText(b.lastSynchronized));
    Label3->setText(b.nextSynchronization != 0 ? LocalTimeText(b.nextSynchronization) : T(109));
  } else {
    Label4->clear();
    Label3->clear();
  }
  // Offset and delay are shown as seconds with three decimals, followed by the unit word. For
  // example, an offset of -0.0123 shows as "-0.012" and the word.
  Label8->setText(Seconds(b.offset) + QLatin1Char(' ') + T(49));
  Label10->setText(Seconds(b.delay) + QLatin1Char(' ') + T(49));
}

void TControlForm::RefreshStatus() {
  CheckTray();
  ipc::StatusBlock block;
  // A read that fails within the timeout shows the no-service page. When errno is EPERM the block
  // was refused, and the reason is printed once.
  if (!ipc::ReadDataEx(block, ipc::kStatusReadTimeoutMs)) {
    if (errno == EPERM) SayRefusalOnce(ipc::StatusBlockRefusal());
    // The page is switched only when it differs, so a steady state changes nothing each second.
    if (statusStack_->currentWidget() != Label6) statusStack_->setCurrentWidget(Label6);
    return;
  }
  if (statusStack_->currentWidget() != statusPanel_) statusStack_->setCurrentWidget(statusPanel_);
  block_ = block;
  ShowValues();

  // A changed lastSynchronized marks a new synchronization, and the sparkline reloads. At start
  // lastSeen_ is 0, so the first block only records its time and no message is shown for a
  // synchronization that came before this program ran. A message needs the window hidden and the
  // balloon option checked.
  if (block.lastSynchronized != lastSeen_) {
    sparkline_->Reload(platform::Clock().NowUtc());
    if (lastSeen_ != 0 && !isVisible() && ChkBxBalloon->isChecked()) {
      // The tray message uses CRLF line breaks: heading, server, offset and delay, one per line.
      const QString text = T(16) + QStringLiteral("\r\n") + T(29) + QStringLiteral(": ") +
                           QString::fromStdU16String(block.server) + QStringLiteral("\r\n") +
                           T(46) + QStringLiteral(": ") + Seconds(block.offset) +
                           QStringLiteral("\r\n") + T(47) + QStringLiteral(": ") +
                           Seconds(block.delay);
      ShowTrayMessage(windowTitle(), text, QSystemTrayIcon::Information);
    }
    lastSeen_ = block.lastSynchronized;
  }
}

void TControlForm::CheckTray() {
  const bool available = hooks_.trayAvailable();
  // Edges are detected against the previous tick's state, so the icon is re-added once per
  // appearance and the window is shown once per disappearance.
  if (available && !trayWasAvailable_) {
    // At start, or a tray that came (back): the icon is added (again).
    TrayIcon->hide();
    TrayIcon->show();
  } else if (!available && trayWasAvailable_ && !isVisible() && !closing_) {
    // The tray went away while the window hid behind it: keep the program reachable.
    showMinimized();
  }
  trayWasAvailable_ = available;
}

void TControlForm::ShowTrayMessage(const QString& title, const QString& text,
                                   QSystemTrayIcon::MessageIcon icon) {
  // The message appears only while the icon is visible. The TrayMessage signal is emitted either
  // way, with the icon as an int.
  if (TrayIcon->isVisible()) TrayIcon->showMessage(title, text, icon, kTrayMessageMs);
  emit TrayMessage(title, text, static_cast<int>(icon));
}

void TControlForm::ShowWindow() {
  gui::TkvPrevInst::BringToFront(this);
}

// With a tray, a minimized window is first set back to normal, so a later ShowWindow brings up a
// normal window rather than a minimized one.
void TControlForm::HideToTray() {
  RemoveBalloon();
  if (hooks_.trayAvailable()) {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
  } else if (!isMinimized()) {
    // Without a tray a hidden window could not be reached again.
    showMinimized();
  }
}

// closing_ makes a second call do nothing and lets closeEvent accept the close below. The timer
// stops first, so no refresh runs during shutdown. Ended is emitted last, after the window is
// gone.
void TControlForm::Exit() {
  if (closing_) return;
  closing_ = true;
  StatusTimer.stop();
  RemoveBalloon();
  TrayIcon->hide();
  close();
  hide();
  emit Ended();
}

void TControlForm::closeEvent(QCloseEvent* event) {
  // Any close that is not started by Exit, such as the title-bar button, is turned into hiding to
  // the tray.
  if (!closing_) {
    event->ignore();
    HideToTray();
    return;
  }
  event->accept();
}

void TControlForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Minimizing while a tray exists hides the window. The hide is deferred to the event loop, so
  // the state change completes first; the lambda checks again in case the window was restored in
  // the meantime.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && !closing_ &&
      hooks_.trayAvailable()) {
    QTimer::singleShot(0, this, [this] {
      if (isMinimized()) HideToTray();
    });
  }
}

void TControlForm::ChangeLanguage(int number) {
  // The combo is set to whatever lang::CurrentLanguage reports after the selection, with signals
  // blocked so this does not re-enter ChangeLanguage. This matters when the call did not come from
  // the combo.
  lang::SelectLanguage(number);
  if (ComboBox1->currentIndex() != lang::CurrentLanguage() - 1) {
    ComboBox1->blockSignals(true);
    ComboBox1->setCurrentIndex(lang::CurrentLanguage() - 1);
    ComboBox1->blockSignals(false);
  }
  ApplyTexts();
  // A failed write keeps the new language for this session and reports the system error. An errno
  // of 0 is reported as EACCES, so the box always names a cause.
  if (!WriteLanguage(iniPath_, lang::CurrentLanguage())) {
    const int error = errno != 0 ? errno : EACCES;
    auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), gui::SystemErrorText(error),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("LanguageErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  }
}

void TControlForm::StartConfiguration(const QStringList& args) {
  const QString error = hooks_.startProgram(QStringLiteral("SdrConfig"), args);
  if (error.isEmpty()) return;
  // The box is opened without blocking and deletes itself when closed, so the window stays
  // responsive.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), error, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("StartProgramErrorBox"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TControlForm::OpenHomepage() {
  // Language numbers 1 to 9 index this table, and language 1 adds no path. Any other number falls
  // back to the plain address.
  static const char* const paths[] = {"",     "/de/", "/es/",    "/fr/", "/it/",
                                      "/ru/", "/ja/", "/zh-cn/", "/ko/"};
  const int n = lang::CurrentLanguage();
  const char* path = n >= 1 && n <= 9 ? paths[n - 1] : "";
  hooks_.openUrl(QUrl(QString::fromLatin1(kHomepage) + QString::fromLatin1(path)));
}

bool TControlForm::SyncBusy() const {
  // Busy is read from Button23's enabled state rather than from a separate flag; the button is
  // handed to syncRun_ in ManualSynchronization.
  return !Button23->isEnabled();
}

void TControlForm::ManualSynchronization() {
  // A second request while one runs is ignored. The tray entry is disabled here and enabled again
  // in SyncIdle.
  if (SyncBusy()) return;
  Synchronizenow1->setEnabled(false);
  syncRun_->SetButton(Button23);
  syncRun_->Start(PasswordEdit->text());
}

void TControlForm::FinishSynchronization(const gui::ManualSyncCall& call) {
  // A failed call shows an error box and leaves the button busy until the box closes. A completed
  // call shows its result as a balloon under the button when the window is visible. When the
  // window is hidden, a tray message is shown only for a nonzero code with balloons enabled.
  if (!call.ok) {
    auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(),
                                gui::SyncFailureText(call.error), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("SyncErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The button goes back to idle once the box is closed.
    connect(box, &QMessageBox::finished, this, &TControlForm::SyncIdle);
    box->open();
    return;
  }
  const SyncResultText result = SyncResultPresentation(call.code);
  if (isVisible()) {
    syncRun_->ShowBalloon(this, gui::BelowMiddle(Button23), T(20), T(result.text), result.icon);
  } else if (ChkBxBalloon->isChecked() && call.code != 0) {
    ShowTrayMessage(windowTitle(), T(result.text), QSystemTrayIcon::Critical);
  }
  SyncIdle();
}

// Restores both ways of starting a synchronization and emits ManualSyncFinished last, once the
// caption is back.
void TControlForm::SyncIdle() {
  syncRun_->Idle(T(103));
  Synchronizenow1->setEnabled(true);
  emit ManualSyncFinished();
}

void TControlForm::RemoveBalloon() {
  syncRun_->CloseBalloon();
}

}  // namespace sdr::control
