#include "config/ConfigFrm.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "Version.h"
#include "common/Paths.h"
#include "common/SystemMessage.h"
#include "config/CheckVersionFrm.h"
#include "config/DatabasePage.h"
#include "config/IPUtils.h"
#include "config/LogPages.h"
#include "config/ServerListPages.h"
#include "config/TimeServicePage.h"
#include "config/WrapCheckBox.h"
#include "gui/Balloon.h"
#include "gui/ManualSync.h"
#include "gui/Pictures.h"
#include "gui/Placement.h"
#include "gui/StartProgram.h"
#include "gui/TimeText.h"
#include "gui/kvPrevInst.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/kvMemData.h"
#include "ipc/kvPrevInst.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "platform/ServiceControl.h"
#include "platform/SystemClock.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;

constexpr int kClientWidth = 728;
constexpr int kClientHeight = 529;
constexpr int kTreeWidth = 184;
constexpr int kTipMs = 7777;
constexpr int kPasswordPauseMs = 400;
constexpr int kMaxPasswordChars = 255;
constexpr int kMaxTextChars = 255;
// The maker's homepage; the languages other than English have their own paths.
constexpr const char* kHomepage = "https://www.sundrel.example";
constexpr const char* kHomepageText = "www.sundrel.example";

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

QString KeyName(const settings::Key& key) {
  return QString::fromLatin1(key.name.data(), static_cast<qsizetype>(key.name.size()));
}

std::string Utf8(const QString& text) {
  return text.toStdString();
}

struct Node {
  int parent;  // node index, -1 for the root
  int text;    // string index, -1: "Sundrel"
  int page;
};
constexpr std::array<Node, kNodeCount> kNodes = {{{-1, -1, kPageAbout},
                                                  {0, 16, kPageAutoSync},
                                                  {0, 20, kPageManualSync},
                                                  {0, 23, kPageServerList},
                                                  {3, 26, kPageCommonList},
                                                  {3, 27, kPagePrivateList},
                                                  {0, 61, kPageLogs},
                                                  {6, 37, kPageHistory},
                                                  {6, 58, kPageEventLog},
                                                  {6, 50, kPageServerLog},
                                                  {0, 6, kPageService},
                                                  {0, 73, kPageTimeService},
                                                  {0, 64, kPageConnection},
                                                  {0, 80, kPageOwnServer},
                                                  {0, 52, kPageDatabase},
                                                  {0, 56, kPageLanguage}}};

// Title and description string of every page; the About page's title is never translated.
struct PageTexts {
  int title;
  int description;
};
constexpr std::array<PageTexts, kPageCount> kPageTexts = {{{-1, 0},
                                                           {6, 7},
                                                           {16, 17},
                                                           {20, 21},
                                                           {23, 24},
                                                           {64, 65},
                                                           {73, 74},
                                                           {80, 81},
                                                           {26, 84},
                                                           {27, 36},
                                                           {37, 38},
                                                           {50, 51},
                                                           {52, 53},
                                                           {56, 57},
                                                           {58, 59},
                                                           {61, 62}}};

void SetBold(QWidget* widget) {
  QFont f = widget->font();
  f.setBold(true);
  widget->setFont(f);
}

void SetColor(QLabel* label, const QColor& color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
}

// A clickable label drawn as a link (bold, blue, underlined under the mouse).
class LinkLabel : public QLabel {
 public:
  explicit LinkLabel(QWidget* parent, std::function<void()> onClick)
      : QLabel(parent), onClick_(std::move(onClick)) {
    SetBold(this);
    SetColor(this, Qt::blue);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (onClick_) onClick_();
  }
  void enterEvent(QEnterEvent* event) override {
    QLabel::enterEvent(event);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
  }
  void leaveEvent(QEvent* event) override {
    QLabel::leaveEvent(event);
    QFont f = font();
    f.setUnderline(false);
    setFont(f);
  }

 private:
  std::function<void()> onClick_;
};

// A number field that reports its steps. Arrow clicks, the Up/Down and Page keys and the
// wheel all step through stepBy, which sets the editor's text with the editor's signals
// blocked: a step is never seen as typing.
class StepSpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;
  void SetOnStep(std::function<void()> onStep) { onStep_ = std::move(onStep); }
  void stepBy(int steps) override {
    QSpinBox::stepBy(steps);
    if (onStep_) onStep_();
  }

 private:
  std::function<void()> onStep_;
};

// The "Bind to" drop-down: its list is rebuilt from the local addresses each time it opens.
class BindComboBox : public QComboBox {
 public:
  BindComboBox(QWidget* parent, std::function<QStringList()> list)
      : QComboBox(parent), list_(std::move(list)) {}

  void showPopup() override {
    const QString text = currentText();
    const QSignalBlocker quiet(this);
    clear();
    addItems(list_());
    setEditText(text);
    QComboBox::showPopup();
  }

 private:
  std::function<QStringList()> list_;
};

}  // namespace

TConfigForm::TConfigForm(const QStringList& params, ConfigHooks hooks)
    : hooks_(std::move(hooks)), params_(params) {
  if (!hooks_.startProgram) hooks_.startProgram = gui::StartProgram;
  if (!hooks_.openUrl) hooks_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (hooks_.serviceProgram.empty()) {
    hooks_.serviceProgram =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "SdrService";
  }

  OpenDatabase();

  setObjectName(QStringLiteral("ConfigForm"));
  setWindowIcon(gui::AppIcon());
  for (int i = 0; i < gui::kProgressFrameCount; ++i) {
    progressImages_[static_cast<std::size_t>(i)] = QIcon(gui::ProgressFrame(i));
  }
  BuildFrame();

  TipTimer.setInterval(kTipMs);
  connect(&TipTimer, &QTimer::timeout, this, [this] {
    TipTimer.stop();
    CloseBalloon();
  });
  ServiceTimer.setInterval(1000);
  connect(&ServiceTimer, &QTimer::timeout, this, &TConfigForm::ServiceTick);
  servicePoll_.setInterval(50);
  connect(&servicePoll_, &QTimer::timeout, this, &TConfigForm::ServicePoll);
  StatusTimer.setInterval(1000);
  connect(&StatusTimer, &QTimer::timeout, this, &TConfigForm::StatusTick);
  // Twice a second: a change by another program is on the page within a second.
  SettingsTimer.setInterval(500);
  connect(&SettingsTimer, &QTimer::timeout, this, &TConfigForm::SettingsTick);
  ProgressTimer.setInterval(100);
  connect(&ProgressTimer, &QTimer::timeout, this, &TConfigForm::ProgressTick);
  passwordTimer_.setSingleShot(true);
  passwordTimer_.setInterval(kPasswordPauseMs);
  connect(&passwordTimer_, &QTimer::timeout, this, &TConfigForm::FlushPassword);

  // Language first: every caption below is set in it.
  lang::SelectLanguage(db_->ReadInteger(keys::Language.name, lang::DefaultLanguage()));
  languages_[static_cast<std::size_t>(lang::CurrentLanguage() - 1)]->setChecked(true);
  // Expanded first: the tree's width is fitted to the node texts it shows.
  tree_->expandAll();
  ApplyTexts();
  version_->setText(QStringLiteral(SDR_VERSION));

  // The start page is chosen before anything is loaded: loading then writes nothing.
  const bool service = !params_.isEmpty() && params_.first() == QStringLiteral("service");
  SelectNode(service ? kNodeService : kNodeAbout);

  db_->SeedNtpServerList(
      platform::LocalFromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()));
  bind_->clear();
  bind_->addItem(QStringLiteral("0.0.0.0"));
  bind_->setCurrentIndex(0);
  LoadSettings();

  PrevInst = new gui::TkvPrevInst(this);
  PrevInst->SetAllowShow(true);
  PrevInst->SetOnFile([this](gui::TkvPrevInst*, const QString& value) {
    if (value == QStringLiteral("service")) SelectNode(kNodeService);
  });
  PrevInst->SetUniqeID(QString::fromStdString(ipc::PrevInstName(ipc::kConfigInstancePipe)));

  PlaceWindow();
  // The desktop session ends: close first so the placement is kept.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { close(); });
}

TConfigForm::~TConfigForm() {
  CloseBalloon();
  delete PrevInst;
  PrevInst = nullptr;
  CloseDatabase();
}

void TConfigForm::OpenDatabase() {
  db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
}

void TConfigForm::CloseDatabase() {
  if (db_) FlushPassword();
  db_.reset();
}

// ---------------------------------------------------------------------------- frame

void TConfigForm::BuildFrame() {
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName(QStringLiteral("Splitter1"));
  splitter_->setHandleWidth(5);
  splitter_->setChildrenCollapsible(false);
  setCentralWidget(splitter_);

  tree_ = new QTreeWidget(splitter_);
  tree_->setObjectName(QStringLiteral("TreeView1"));
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(false);
  tree_->setItemsExpandable(false);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree_->setMinimumWidth(100);
  tree_->setTextElideMode(Qt::ElideNone);
  tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree_->header()->setStretchLastSection(false);
  for (int n = 0; n < kNodeCount; ++n) {
    const Node& node = kNodes[static_cast<std::size_t>(n)];
    auto* item = node.parent < 0
                     ? new QTreeWidgetItem(tree_)
                     : new QTreeWidgetItem(nodes_[static_cast<std::size_t>(node.parent)]);
    item->setData(0, Qt::UserRole, node.page);
    if (node.text < 0) item->setText(0, QStringLiteral("Sundrel"));
    nodes_[static_cast<std::size_t>(n)] = item;
  }
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { PageChanged(); });

  pages_ = new QStackedWidget(splitter_);
  pages_->setObjectName(QStringLiteral("PageControl1"));
  pages_->setMinimumWidth(400);
  pages_->setAutoFillBackground(true);
  QPalette white = pages_->palette();
  white.setColor(QPalette::Window, Qt::white);
  pages_->setPalette(white);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({kTreeWidth, kClientWidth - kTreeWidth - 5});

  ListPageContext lists;
  lists.db = [this]() -> store::TSdrDataBase& { return *db_; };
  lists.onPage = [this](int page) { return OnPage(page); };
  lists_ = std::make_unique<TServerListPages>(pages_, lists, kPageServerList, kPageCommonList,
                                              kPagePrivateList);
  logs_ = std::make_unique<TLogPages>(pages_, lists, kPageHistory, kPageServerLog, kPageEventLog);
  for (int page = 0; page < kPageCount; ++page) {
    QVBoxLayout* v = nullptr;
    pages_->addWidget(NewPage(page, v));
    switch (page) {
      case kPageServerList:
      case kPageCommonList:
      case kPagePrivateList:
        v->addWidget(lists_->Page(page), 1);  // the grid takes the height
        continue;
      case kPageHistory:
      case kPageServerLog:
      case kPageEventLog:
        v->addWidget(logs_->Page(page), 1);
        continue;
      case kPageDatabase: {
        DatabasePageContext maintenance;
        maintenance.closeDatabase = [this] { CloseDatabase(); };
        maintenance.openDatabase = [this] {
          OpenDatabase();
          logs_->Reopened();  // the grids read the new file, the ranges back at 30 days
        };
        database_ = new TDatabasePage(pages_, maintenance);
        v->addWidget(database_);
        break;
      }
      case kPageTimeService:
        timeService_ = new TTimeServicePage(pages_);
        v->addWidget(timeService_);
        break;
      case kPageAbout:
        BuildAbout(v);
        break;
      case kPageService:
        BuildService(v);
        break;
      case kPageAutoSync:
        BuildAutoSync(v);
        break;
      case kPageManualSync:
        BuildManualSync(v);
        break;
      case kPageConnection:
        BuildConnection(v);
        break;
      case kPageOwnServer:
        BuildOwnServer(v);
        break;
      case kPageLogs:
        BuildLogs(v);
        break;
      case kPageLanguage:
        BuildLanguage(v);
        break;
      default:
        break;  // the server lists, logs, database and time service pages come later
    }
    v->addStretch(1);
  }

  statusText_ = new QLabel(this);
  statusText_->setObjectName(QStringLiteral("StatusBar1"));
  statusBar()->addWidget(statusText_, 1);
  statusText_->setText(QString::fromStdString(db_->FileName().string()));

  // The narrowest tree, the splitter and the narrowest page: a smaller window would cut
  // the page off instead of wrapping its texts.
  setMinimumSize(100 + 5 + 400, 350);
  resize(kClientWidth, kClientHeight + statusBar()->sizeHint().height());
}

QWidget* TConfigForm::NewPage(int page, QVBoxLayout*& content) {
  auto* widget = new QWidget(pages_);
  pageWidgets_[static_cast<std::size_t>(page)] = widget;
  widget->setObjectName(QStringLiteral("Page%1").arg(page));
  content = new QVBoxLayout(widget);
  content->setContentsMargins(14, 10, 14, 10);
  content->setSpacing(8);
  auto* title = new QLabel(widget);
  title->setObjectName(QStringLiteral("Title%1").arg(page));
  QFont f = title->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.25);
  title->setFont(f);
  title->setWordWrap(true);
  const PageTexts& texts = kPageTexts[static_cast<std::size_t>(page)];
  if (texts.title < 0) {
    title->setText(QStringLiteral("Sundrel"));
  } else {
    AddText(title, texts.title);
  }
  auto* description = new QLabel(widget);
  description->setObjectName(QStringLiteral("Description%1").arg(page));
  description->setWordWrap(true);
  description->setTextFormat(Qt::PlainText);
  AddText(description, texts.description);
  content->addWidget(title);
  content->addWidget(description);
  content->addSpacing(6);
  titles_[static_cast<std::size_t>(page)] = title;
  descriptions_[static_cast<std::size_t>(page)] = description;
  // The grids of the list and log pages scroll themselves; every other page scrolls as a
  // whole when the window is too small for it, so no line is squeezed onto another.
  switch (page) {
    case kPageServerList:
    case kPageCommonList:
    case kPagePrivateList:
    case kPageHistory:
    case kPageServerLog:
    case kPageEventLog:
      return widget;
    default:
      break;
  }
  auto* scroll = new QScrollArea(pages_);
  scroll->setObjectName(QStringLiteral("Scroll%1").arg(page));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setWidget(widget);
  return scroll;
}

void TConfigForm::AddText(QObject* target, int index, bool colon) {
  texts_.push_back({target, index, colon});
}

QLabel* TConfigForm::Caption(QWidget* parent, int index, bool colon) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  AddText(label, index, colon);
  return label;
}

bool TConfigForm::OnPage(int page) const {
  return !loading_ && pages_->currentIndex() == page;
}

void TConfigForm::Signal(const settings::Key& key) {
  // A service that is not running finds the settings when it starts: no report.
  switch (key.signal) {
    case settings::Signal::None:
      break;
    case settings::Signal::StatusChanged:
      ipc::SetNamedEvent(ipc::kStatusChangedEvent);
      break;
    case settings::Signal::StatusChangedWhenAuto:
      if (autoSync_->isChecked()) ipc::SetNamedEvent(ipc::kStatusChangedEvent);
      break;
    case settings::Signal::ServerSettingsChanged:
      ipc::SetNamedEvent(ipc::kServerSettingsChangedEvent);
      break;
  }
}

void TConfigForm::StoreSetting(const settings::Key& key, const QString& value) {
  switch (key.type) {
    case settings::Type::Bool:
      db_->WriteBool(key.name, value == QStringLiteral("1"));
      break;
    case settings::Type::Integer:
      db_->WriteInteger(key.name, value.toInt());
      break;
    case settings::Type::Secret:
      db_->SetSocksPassword(Utf8(value));
      break;
    case settings::Type::Text:
    case settings::Type::Float:
      db_->WriteString(key.name, Utf8(value));
      break;
  }
  // What a reader now finds (an empty text reads as the default): only a later change by
  // someone else differs from it.
  const auto bound =
      std::find_if(bound_.begin(), bound_.end(), [&key](const Bound& b) { return b.key == &key; });
  shown_[key.name] = bound != bound_.end() ? bound->read() : value;
  Signal(key);
  FirewallFollowsPorts(true);
}

void TConfigForm::Bind(const settings::Key& key, int page, std::function<QString()> read,
                       std::function<void(const QString&)> show) {
  bound_.push_back({&key, page, std::move(read), std::move(show)});
}

QCheckBox* TConfigForm::BoolControl(QWidget* parent, const settings::Key& key, int page, int text) {
  auto* box = new WrapCheckBox(parent);
  box->setObjectName(KeyName(key));
  AddText(box, text);
  connect(box, &QCheckBox::toggled, this, [this, box, &key, page] {
    if (!OnPage(page)) return;
    StoreSetting(key, box->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
  });
  Bind(
      key, page,
      [this, &key] { return db_->ReadBool(key) ? QStringLiteral("1") : QStringLiteral("0"); },
      [box](const QString& value) { box->setChecked(value == QStringLiteral("1")); });
  return box;
}

QSpinBox* TConfigForm::IntControl(QWidget* parent, const settings::Key& key, int page) {
  auto* spin = new StepSpinBox(parent);
  spin->setObjectName(KeyName(key));
  spin->setRange(static_cast<int>(key.min), static_cast<int>(key.max));
  spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  spin->setMinimumWidth(110);
  spin->setMaximumWidth(160);
  // Every change of the text writes the control's position for the text typed so far:
  // a number below the range is held at its lower end; more than the range cannot be typed.
  auto* edit = spin->findChild<QLineEdit*>();
  connect(edit, &QLineEdit::textChanged, this, [this, spin, &key, page](const QString& text) {
    if (!OnPage(page)) return;
    bool ok = false;
    const qlonglong typed = spin->locale().toLongLong(text.trimmed(), &ok);
    if (!ok) return;
    StoreSetting(key, QString::number(std::clamp<qlonglong>(typed, key.min, key.max)));
  });
  // A step (arrows, Up/Down and Page keys, the wheel) writes the new position once; a
  // step at the end of the range changes nothing and writes nothing.
  spin->SetOnStep([this, spin, &key, page] {
    if (!OnPage(page)) return;
    const QString value = QString::number(spin->value());
    if (shown_[key.name] != value) StoreSetting(key, value);
  });
  Bind(
      key, page,
      [this, &key] {
        return QString::number(std::clamp<std::int64_t>(db_->ReadInteger(key), key.min, key.max));
      },
      [spin](const QString& value) { spin->setValue(value.toInt()); });
  return spin;
}

QLineEdit* TConfigForm::TextControl(QWidget* parent, const settings::Key& key, int page) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(KeyName(key));
  edit->setMaxLength(kMaxTextChars);
  connect(edit, &QLineEdit::textChanged, this, [this, edit, &key, page] {
    if (!OnPage(page)) return;
    StoreSetting(key, edit->text());
  });
  Bind(
      key, page,
      [this, &key] {
        return QString::fromStdString(key.type == settings::Type::Secret ? db_->ReadSocksPassword()
                                                                         : db_->ReadString(key));
      },
      [edit](const QString& value) { edit->setText(value); });
  return edit;
}

// ---------------------------------------------------------------------------- pages

void TConfigForm::BuildAbout(QVBoxLayout* v) {
  QWidget* page = PageWidget(kPageAbout);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->addWidget(Caption(page, 1), 0, 0);
  homepage_ = new LinkLabel(page, [this] {
    static const char* const paths[] = {"",     "/de/", "/es/",    "/fr/", "/it/",
                                        "/ru/", "/ja/", "/zh-cn/", "/ko/"};
    const int n = lang::CurrentLanguage();
    hooks_.openUrl(QUrl(QString::fromLatin1(kHomepage) +
                        QString::fromLatin1(n >= 1 && n <= 9 ? paths[n - 1] : "")));
  });
  homepage_->setObjectName(QStringLiteral("Homepage"));
  homepage_->setText(QString::fromLatin1(kHomepageText));
  grid->addWidget(homepage_, 0, 1);
  grid->addWidget(Caption(page, 4), 1, 0);
  version_ = new QLabel(page);
  version_->setObjectName(QStringLiteral("Version"));
  version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(version_, 1, 1);
  checkVersion_ = new QPushButton(page);
  checkVersion_->setObjectName(QStringLiteral("CheckVersion"));
  connect(checkVersion_, &QPushButton::clicked, this,
          [this] { ShowCheckVersion(this, Database()); });
  AddText(checkVersion_, 5);
  grid->addWidget(checkVersion_, 2, 1, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  v->addLayout(grid);
  v->addSpacing(10);

  auto* parts = Caption(page, 115);
  SetBold(parts);
  v->addWidget(parts);
  const std::array<std::pair<int, int>, 3> links = {{{116, 117}, {118, 119}, {121, 122}}};
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto* link = new LinkLabel(page, [this, i] { PartLinkClicked(static_cast<int>(i)); });
    partLinks_[i] = link;
    link->setObjectName(QStringLiteral("PartLink%1").arg(i + 1));
    AddText(link, links[i].first);
    v->addWidget(link, 0, Qt::AlignLeft);
    auto* text = Caption(page, links[i].second, false);
    text->setContentsMargins(16, 0, 0, 4);
    v->addWidget(text);
  }
}

void TConfigForm::PartLinkClicked(int part) {
  switch (part) {
    case 0: {
      const QString error = hooks_.startProgram(QStringLiteral("SdrControl"), {});
      if (!error.isEmpty()) ErrorBox(error, "StartProgramErrorBox");
      break;
    }
    case 1: {
      QLabel* link = partLinks_[1];
      ShowButtonBalloon(link, gui::BelowMiddle(link), T(120), link->text(), 0);
      if (!TipTimer.isActive()) TipTimer.start();
      break;
    }
    default:
      SelectNode(kNodeService);
      break;
  }
}

void TConfigForm::BuildService(QVBoxLayout* v) {
  QWidget* page = PageWidget(kPageService);
  auto line = [&](QLabel*& bad, int badText, QLabel*& good, int goodText, QPushButton*& left,
                  const char* leftName, int leftText, QPushButton*& right, const char* rightName,
                  int rightText) {
    auto* box = new QWidget(page);
    auto* g = new QVBoxLayout(box);
    g->setContentsMargins(0, 0, 0, 0);
    bad = Caption(box, badText, false);
    bad->setObjectName(QString::fromLatin1(leftName) + QStringLiteral("State"));
    SetColor(bad, Qt::red);
    good = Caption(box, goodText, false);
    good->setObjectName(QString::fromLatin1(rightName) + QStringLiteral("State"));
    SetColor(good, QColor(0, 128, 0));
    g->addWidget(bad);
    g->addWidget(good);
    auto* buttons = new QHBoxLayout;
    left = new QPushButton(box);
    left->setObjectName(QString::fromLatin1(leftName));
    AddText(left, leftText);
    right = new QPushButton(box);
    right->setObjectName(QString::fromLatin1(rightName));
    AddText(right, rightText);
    buttons->addWidget(left);
    buttons->addWidget(right);
    buttons->addStretch(1);
    g->addLayout(buttons);
    v->addWidget(box);
    return box;
  };
  line(notInstalled_, 8, installed_, 9, install_, "InstallService", 10, uninstall_,
       "UninstallService", 11);
  v->addSpacing(8);
  runningLine_ =
      line(notRunning_, 12, running_, 13, start_, "StartService", 14, stop_, "StopService", 15);
  unknown_ = new QLabel(page);
  unknown_->setObjectName(QStringLiteral("ServiceStateUnknown"));
  unknown_->setWordWrap(true);
  unknown_->setTextFormat(Qt::PlainText);
  SetColor(unknown_, Qt::red);
  unknown_->hide();
  v->insertWidget(v->indexOf(runningLine_) - 1, unknown_);
  connect(install_, &QPushButton::clicked, this, [this] { ServiceButton("install"); });
  connect(uninstall_, &QPushButton::clicked, this, [this] { ServiceButton("uninstall"); });
  connect(start_, &QPushButton::clicked, this, [this] { ServiceButton("start"); });
  connect(stop_, &QPushButton::clicked, this, [this] { ServiceButton("stop"); });
  // Until the first tick: nothing known yet.
  for (QWidget* w : {static_cast<QWidget*>(installed_), static_cast<QWidget*>(notInstalled_)}) {
    w->hide();
  }
  runningLine_->hide();
}

void TConfigForm::BuildAutoSync(QVBoxLayout* v) {
  QWidget* page = PageWidget(kPageAutoSync);
  autoSync_ = BoolControl(page, keys::AutoSynchronize, kPageAutoSync, 18);
  v->addWidget(autoSync_);
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  form->addRow(Caption(page, 19), IntControl(page, keys::SynchronizeInterval, kPageAutoSync));
  v->addLayout(form);
  v->addSpacing(8);
  auto* status = new QFormLayout;
  lastSync_ = new QLabel(QStringLiteral("-"), page);
  lastSync_->setObjectName(QStringLiteral("LastSync"));
  nextSync_ = new QLabel(QStringLiteral("-"), page);
  nextSync_->setObjectName(QStringLiteral("NextSync"));
  status->addRow(Caption(page, 44), lastSync_);
  status->addRow(Caption(page, 45), nextSync_);
  v->addLayout(status);
}

void TConfigForm::BuildManualSync(QVBoxLayout* v) {
  QWidget* page = PageWidget(kPageManualSync);
  auto* form = new QFormLayout;
  password_ = new QLineEdit(page);
  password_->setObjectName(KeyName(keys::ManualPassword));
  password_->setEchoMode(QLineEdit::Password);
  password_->setMaxLength(kMaxPasswordChars);
  // Hashing the password takes a noticeable moment: it is stored when typing pauses.
  connect(password_, &QLineEdit::textChanged, this, [this] {
    if (!OnPage(kPageManualSync)) return;
    CloseBalloon();
    passwordPending_ = true;
    passwordTimer_.start();
  });
  form->addRow(Caption(page, 71), password_);
  // Only the hash is stored: the empty field says whether a password is set.
  Bind(
      keys::ManualPassword, kPageManualSync,
      [this] { return db_->HasManualPassword() ? QStringLiteral("1") : QStringLiteral("0"); },
      [this](const QString& value) { ShowPasswordState(value == QStringLiteral("1")); });
  syncNow_ = new QPushButton(page);
  syncNow_->setObjectName(QStringLiteral("SyncNow"));
  SetBold(syncNow_);
  syncNow_->setIconSize(QSize(24, 24));
  syncNow_->setMinimumHeight(34);
  syncNow_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  AddText(syncNow_, 103);
  connect(syncNow_, &QPushButton::clicked, this, &TConfigForm::ManualSynchronization);
  form->addRow(Caption(page, 22), syncNow_);
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  v->addLayout(form);
}

void TConfigForm::BuildConnection(QVBoxLayout* v) {
  QWidget* page = PageWidget(kPageConnection);
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  form->addRow(Caption(page, 66), IntControl(page, keys::ConnectionTimeout, kPageConnection));
  v->addLayout(form);
  v->addWidget(BoolControl(page, keys::PreferIP4, kPageConnection, 123));
  v->addWidget(BoolControl(page, keys::CheckForConnection, kPageConnection, 67));
  firewallOut_.box = FirewallBox(page, v, kPageConnection, "OUT");
  v->addWidget(BoolControl(page, keys::UseSocks, kPageConnection, 69));
  auto* socks = new QFormLayout;
  socks->setContentsMargins(20, 0, 0, 0);
  socks->setRowWrapPolicy(QFormLayout::WrapLongRows);
  socks->addRow(Caption(page, 29), TextControl(page, keys::SocksServerName, kPageConnection));
  socks->addRow(Caption(page, 31), IntControl(page, keys::SocksServerPort, kPageConnection));
  socks->addRow(Caption(page, 70), TextControl(page, keys::SocksUsername, kPageConnection));
  QLineEdit* secret = TextControl(page, keys::SocksPassword, kPageConnection);
  secret->setEchoMode(QLineEdit::Password);
  socks->addRow(Caption(page, 71), secret);
  auto* type = new QComboBox(page);
  type->setObjectName(KeyName(keys::SocksType));
  type->addItems({QStringLiteral("SOCKS Version 5"), QStringLiteral("SOCKS Version 4")});
  connect(type, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (!OnPage(kPageConnection) || index < 0) return;
    StoreSetting(keys::SocksType, QString::number(index));
  });
  Bind(
      keys::SocksType, kPageConnection,
      [this] { return QString::number(std::clamp(db_->ReadInteger(keys::SocksType), 0, 1)); },
      [type](const QString& value) { type->setCurrentIndex(value.toInt()); });
  socks->addRow(Caption(page, 72), type);
  v->addLayout(socks);
}

void TConfigForm::BuildOwnServer(QVBoxLayout* v) {
  QWidget* page = PageWidget(kPageOwnServer);
  v->addWidget(BoolControl(page, keys::UseNtpServer, kPageOwnServer, 82));
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  auto* versions = new QWidget(page);
  auto* h = new QHBoxLayout(versions);
  h->setContentsMargins(0, 0, 0, 0);
  ipv4_ = new QRadioButton(QStringLiteral("IPv4"), versions);
  ipv4_->setObjectName(KeyName(keys::OwnNtpUseIPv4));
  ipv6_ = new QRadioButton(QStringLiteral("IPv6"), versions);
  ipv6_->setObjectName(KeyName(keys::OwnNtpUseIPv6));
  h->addWidget(ipv4_);
  h->addWidget(ipv6_);
  h->addStretch(1);
  connect(ipv4_, &QRadioButton::clicked, this, &TConfigForm::OwnServerVersionClicked);
  connect(ipv6_, &QRadioButton::clicked, this, &TConfigForm::OwnServerVersionClicked);
  // The two keys are shown by one pair of buttons: IPv6 only when it alone is on.
  Bind(
      keys::OwnNtpUseIPv6, kPageOwnServer,
      [this] {
        const bool v6 = db_->ReadBool(keys::OwnNtpUseIPv6) && !db_->ReadBool(keys::OwnNtpUseIPv4);
        return v6 ? QStringLiteral("1") : QStringLiteral("0");
      },
      [this](const QString& value) {
        (value == QStringLiteral("1") ? ipv6_ : ipv4_)->setChecked(true);
      });
  form->addRow(Caption(page, 124), versions);
  bind_ = new BindComboBox(page, [this] { return BindAddresses(); });
  bind_->setObjectName(KeyName(keys::OwnNtpServerBind));
  bind_->setEditable(true);
  bind_->setInsertPolicy(QComboBox::NoInsert);
  bind_->lineEdit()->setMaxLength(kMaxTextChars);
  bind_->setMinimumContentsLength(28);
  // Any text is stored as typed; the service reports an address it cannot bind.
  connect(bind_, &QComboBox::editTextChanged, this, [this](const QString& text) {
    if (!OnPage(kPageOwnServer)) return;
    StoreSetting(keys::OwnNtpServerBind, text);
  });
  Bind(
      keys::OwnNtpServerBind, kPageOwnServer,
      [this] { return QString::fromStdString(db_->ReadString(keys::OwnNtpServerBind)); },
      [this](const QString& value) { bind_->setEditText(value); });
  form->addRow(Caption(page, 83), bind_);
  form->addRow(Caption(page, 31), IntControl(page, keys::OwnNtpServerPort, kPageOwnServer));
  form->addRow(Caption(page, 32), IntControl(page, keys::OwnNtpStratum, kPageOwnServer));
  v->addLayout(form);
  firewallIn_.box = FirewallBox(page, v, kPageOwnServer, "IN");
}

void TConfigForm::BuildLogs(QVBoxLayout* v) {
  QWidget* page = PageWidget(kPageLogs);
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  form->addRow(Caption(page, 63), IntControl(page, keys::AutoDeleteLogs, kPageLogs));
  v->addLayout(form);
}

void TConfigForm::BuildLanguage(QVBoxLayout* v) {
  QWidget* page = PageWidget(kPageLanguage);
  auto* group = new QButtonGroup(page);
  for (int n = 1; n <= lang::kLanguageCount; ++n) {
    const std::string_view name = lang::LanguageName(n);
    auto* radio =
        new QRadioButton(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), page);
    radio->setObjectName(QStringLiteral("Language%1").arg(n));
    group->addButton(radio, n);
    languages_[static_cast<std::size_t>(n - 1)] = radio;
    v->addWidget(radio);
    connect(radio, &QRadioButton::clicked, this, [this, n] { ChangeLanguage(n); });
  }
}

// ---------------------------------------------------------------------------- behaviour

void TConfigForm::OwnServerVersionClicked() {
  if (!OnPage(kPageOwnServer)) return;
  // Both keys, one event.
  db_->WriteBool(keys::OwnNtpUseIPv4.name, ipv4_->isChecked());
  StoreSetting(keys::OwnNtpUseIPv6, ipv6_->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
}

QStringList TConfigForm::BindAddresses() const {
  const bool v6 = ipv6_->isChecked();
  QStringList list;
  for (const std::string& address : BindList(v6, InterfaceAddresses(v6))) {
    list << QString::fromStdString(address);
  }
  return list;
}

void TConfigForm::LoadSettings(bool onlyChanged) {
  // Setting a control fires its change handler: the flag keeps that from writing back.
  loading_ = true;
  const int page = pages_->currentIndex();
  for (const Bound& bound : bound_) {
    if (onlyChanged && bound.page != page) continue;
    const QString value = bound.read();
    QString& shown = shown_[bound.key->name];
    if (onlyChanged && shown == value) continue;  // the user's typing stays as it is
    bound.show(value);
    shown = value;
  }
  // The password is kept as a hash only: the field starts empty.
  if (!onlyChanged) password_->clear();
  loading_ = false;
  FirewallFollowsPorts(false);
}

void TConfigForm::SettingsTick() {
  if (!db_) return;  // closed for maintenance
  // The version of the file changes with every commit of another connection, so an
  // unchanged file costs one query.
  std::int64_t version = -1;
  db_->WithConnection([&](store::sqlite::Connection& c) {
    auto s = c.Prepare("PRAGMA data_version");
    if (s.Step()) version = s.Int64(0);
  });
  if (version == dataVersion_) return;
  dataVersion_ = version;
  LoadSettings(true);
}

void TConfigForm::ApplyTexts() {
  setWindowTitle(QStringLiteral("Sundrel - ") + T(106));
  for (const FirewallCheck* check : {&firewallOut_, &firewallIn_}) {
    if (check->hint != nullptr && !check->hint->text().isEmpty()) ShowFirewallHint(*check);
  }
  for (const Text& text : texts_) {
    QString value = T(text.index);
    if (text.colon) value += QLatin1Char(':');
    if (auto* label = qobject_cast<QLabel*>(text.target)) {
      label->setText(value);
    } else if (auto* button = qobject_cast<QAbstractButton*>(text.target)) {
      if (button == syncNow_ && SyncBusy()) continue;  // the animation keeps the caption
      button->setText(value);
    }
  }
  for (int n = 0; n < kNodeCount; ++n) {
    const Node& node = kNodes[static_cast<std::size_t>(n)];
    if (node.text >= 0) nodes_[static_cast<std::size_t>(n)]->setText(0, T(node.text));
  }
  // The tree is at least 184 pixels wide and wide enough for its longest text in the
  // language chosen, so no node text is cut.
  tree_->resizeColumnToContents(0);
  const int needed = tree_->columnWidth(0) + 2 * tree_->frameWidth() + 8;
  const int treeWidth = std::clamp(needed, kTreeWidth, 320);
  if (splitter_->sizes().value(0) < treeWidth) {
    const int total = splitter_->sizes().value(0) + splitter_->sizes().value(1);
    splitter_->setSizes({treeWidth, std::max(total - treeWidth, 400)});
  }
  ShowPasswordState(shown_[keys::ManualPassword.name] == QStringLiteral("1"));
  if (lists_) lists_->ApplyTexts();
  if (logs_) logs_->ApplyTexts();
  if (timeService_ != nullptr) timeService_->ApplyTexts();
  if (database_ != nullptr) database_->ApplyTexts();
  if (syncNow_ != nullptr && !SyncBusy()) {
    syncNow_->setMinimumWidth(0);
    syncNow_->setMinimumWidth(syncNow_->sizeHint().width());
  }
  LayoutPass();
}

void TConfigForm::ChangeLanguage(int number) {
  // Checking the start language while the window is built must not store it.
  if (!isVisible()) return;
  lang::SelectLanguage(number);
  db_->WriteInteger(keys::Language.name, lang::CurrentLanguage());
  ApplyTexts();
}

void TConfigForm::SelectNode(int node) {
  if (node < 0 || node >= kNodeCount) return;
  QTreeWidgetItem* item = nodes_[static_cast<std::size_t>(node)];
  if (tree_->currentItem() == item) {
    PageChanged();
  } else {
    tree_->setCurrentItem(item);
  }
}

int TConfigForm::CurrentPage() const {
  return pages_->currentIndex();
}

void TConfigForm::PageChanged() {
  QTreeWidgetItem* item = tree_->currentItem();
  if (item == nullptr) return;
  FlushPassword();
  const int page = item->data(0, Qt::UserRole).toInt();
  pages_->setCurrentIndex(page);
  if (lists_) lists_->PageShown(page);
  if (logs_) logs_->PageShown(page);
  if (page == kPageTimeService && timeService_ != nullptr) timeService_->Refresh();
  FirewallPageShown(page);
  ServiceTimer.stop();
  StatusTimer.stop();
  SettingsTimer.stop();
  if (std::any_of(bound_.begin(), bound_.end(),
                  [page](const Bound& bound) { return bound.page == page; })) {
    LoadSettings(true);
    SettingsTimer.start();
  }
  if (page == kPageService) {
    ServiceTimer.start();
    ServiceTick();
  } else if (page == kPageAutoSync) {
    StatusTimer.start();
    StatusTick();
  }
  CloseBalloon();
  LayoutPass();
}

void TConfigForm::LayoutPass() {
  if (pages_ == nullptr || install_ == nullptr) return;
  const int width = pages_->width() >= 500 ? 180 : 150;
  for (QPushButton* button : {install_, uninstall_, start_, stop_}) {
    // Wide enough for the text of every language, at least the standard width.
    button->setMinimumWidth(std::max(width, button->sizeHint().width()));
  }
}

void TConfigForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  LayoutPass();
}

void TConfigForm::FlushPassword() {
  passwordTimer_.stop();
  if (!passwordPending_ || !db_) return;
  passwordPending_ = false;
  db_->SetManualPassword(Utf8(password_->text()));
  const bool set = !password_->text().isEmpty();
  shown_[keys::ManualPassword.name] = set ? QStringLiteral("1") : QStringLiteral("0");
  ShowPasswordState(set);
}

void TConfigForm::ShowPasswordState(bool set) {
  const std::string_view text = lang::LangExtraText(lang::ExtraText::PasswordIsSet);
  password_->setPlaceholderText(
      set ? QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())) : QString());
}

// ---------------------------------------------------------------------------- firewall

QCheckBox* TConfigForm::FirewallBox(QWidget* page, QVBoxLayout* v, int pageIndex,
                                    const char* direction) {
  FirewallCheck& check = pageIndex == kPageConnection ? firewallOut_ : firewallIn_;
  check.direction = direction;
  check.box = new WrapCheckBox(page);
  check.box->setObjectName(pageIndex == kPageConnection ? QStringLiteral("FirewallClient")
                                                        : QStringLiteral("FirewallServer"));
  AddText(check.box, 68);
  // Unknown until the page is first shown.
  check.box->setEnabled(false);
  check.hint = new QLabel(page);
  check.hint->setObjectName(check.box->objectName() + QStringLiteral("Hint"));
  check.hint->setWordWrap(true);
  check.hint->setContentsMargins(20, 0, 0, 0);
  SetColor(check.hint, Qt::darkGray);
  check.hint->hide();
  // `clicked` comes from the user only: setting the box after looking at the rule acts on
  // nothing, while the page is shown or not.
  connect(check.box, &QCheckBox::clicked, this,
          [this, pageIndex](bool checked) { FirewallClicked(pageIndex, checked); });
  v->addWidget(check.box);
  v->addWidget(check.hint);
  return check.box;
}

void TConfigForm::FirewallPageShown(int page) {
  if (page != kPageConnection && page != kPageOwnServer) return;
  FirewallCheck& check = page == kPageConnection ? firewallOut_ : firewallIn_;
  if (check.looked) return;
  check.looked = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const FirewallLog log = [this](const std::string& line) { LogEvent(line); };
  if (!firewall_) firewall_ = DetectFirewall(log);
  const bool active = firewall_->backend != FirewallBackend::None;
  check.box->setEnabled(active);
  check.ports = CurrentFirewallPorts();
  check.box->setChecked(active &&
                        FirewallRuleExists(*firewall_, check.direction, check.ports, log));
  QApplication::restoreOverrideCursor();
  if (!active) {
    ShowFirewallHint(check);
    check.hint->show();
  }
}

void TConfigForm::ShowFirewallHint(const FirewallCheck& check) {
  const QString hint = [] {
    const std::string_view text = lang::LangExtraText(lang::ExtraText::FirewallInactive);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }();
  check.hint->setText(hint);
  check.box->setToolTip(hint);
}

void TConfigForm::FirewallClicked(int page, bool checked) {
  if (!OnPage(page) || !firewall_ || firewall_->backend == FirewallBackend::None) return;
  FirewallCheck& check = page == kPageConnection ? firewallOut_ : firewallIn_;
  const FirewallLog log = [this](const std::string& line) { LogEvent(line); };
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The box keeps the state the user gave it, whatever the firewall answered.
  check.ports = CurrentFirewallPorts();
  if (checked) {
    AddFirewallRule(*firewall_, check.direction, check.ports, log);
  } else {
    RemoveFirewallRule(*firewall_, check.direction, check.ports, log);
  }
  QApplication::restoreOverrideCursor();
}

void TConfigForm::FirewallFollowsPorts(bool byWindow) {
  if (!firewall_ || firewall_->backend == FirewallBackend::None) return;
  if (byWindow) {
    // Typing 12300 stores 1, 12, 123, ...: only the port the typing ends on is opened.
    if (!firewallFollow_.isActive()) {
      firewallFollow_.setSingleShot(true);
      firewallFollow_.setInterval(400);
      connect(&firewallFollow_, &QTimer::timeout, this, &TConfigForm::MoveFirewallRules,
              Qt::UniqueConnection);
    }
    firewallFollow_.start();
    return;
  }
  if (firewallFollow_.isActive()) return;  // the window's own change moves the rules
  const FirewallPorts now = CurrentFirewallPorts();
  for (FirewallCheck* check : {&firewallOut_, &firewallIn_}) {
    if (!check->looked || !FirewallPortsDiffer(check->direction, check->ports, now)) continue;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const FirewallLog log = [this](const std::string& line) { LogEvent(line); };
    check->box->setChecked(FirewallRuleExists(*firewall_, check->direction, now, log));
    QApplication::restoreOverrideCursor();
    check->ports = now;
  }
}

void TConfigForm::MoveFirewallRules() {
  if (!db_ || !firewall_ || firewall_->backend == FirewallBackend::None) return;
  const FirewallPorts now = CurrentFirewallPorts();
  for (FirewallCheck* check : {&firewallOut_, &firewallIn_}) {
    if (!check->looked || !FirewallPortsDiffer(check->direction, check->ports, now)) continue;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const FirewallLog log = [this](const std::string& line) { LogEvent(line); };
    check->box->setChecked(
        check->box->isChecked()
            ? MoveFirewallRule(*firewall_, check->direction, check->ports, now, log)
            : FirewallRuleExists(*firewall_, check->direction, now, log));
    QApplication::restoreOverrideCursor();
    check->ports = now;
  }
}

FirewallPorts TConfigForm::CurrentFirewallPorts() const {
  FirewallPorts ports;
  ports.ownServerPort = db_->ReadInteger(keys::OwnNtpServerPort);
  const bool socks =
      db_->ReadBool(keys::UseSocks) && !db_->ReadString(keys::SocksServerName).empty();
  ports.socksPort = socks ? db_->ReadInteger(keys::SocksServerPort) : 0;
  return ports;
}

void TConfigForm::LogEvent(const std::string& line) {
  try {
    db_->AddEvent(line, store::LocalToUniversal(platform::Clock().NowLocal()));
  } catch (const std::exception&) {
    // The event log is where such a line goes; a database that cannot take it has
    // reported its own trouble already.
  }
}

// ---------------------------------------------------------------------------- balloon

void TConfigForm::ShowButtonBalloon(QWidget* owner, QPoint point, const QString& text,
                                    const QString& title, int icon) {
  CloseBalloon();
  balloon_ = gui::ShowBalloon(owner, point, title, text, icon);
  emit BalloonShown(title, text, icon);
}

void TConfigForm::CloseBalloon() {
  if (balloon_) {
    balloon_->hide();
    balloon_->deleteLater();
  }
  balloon_ = nullptr;
}

// ---------------------------------------------------------------------------- service

void TConfigForm::ServiceTick() {
  // systemctl may take its time: it is asked on a thread of its own, one question at a time,
  // and the window goes on.
  if (serviceQuery_ || serviceCommand_) return;
  // Until the first answer the page cannot tell anything.
  if (!serviceKnown_) PageWidget(kPageService)->setCursor(Qt::WaitCursor);
  serviceQuery_ = std::make_shared<ServiceJob>();
  std::thread([job = serviceQuery_] {
    job->status = platform::ServiceQueryStatus();
    job->done.store(true);
  }).detach();
  servicePoll_.start();
}

bool TConfigForm::ServiceBusy() const {
  return serviceQuery_ != nullptr || serviceCommand_ != nullptr;
}

void TConfigForm::ServicePoll() {
  if (serviceCommand_ && serviceCommand_->done.load()) {
    const std::shared_ptr<ServiceJob> job = std::move(serviceCommand_);
    PageWidget(kPageService)->unsetCursor();
    if (!job->result.ok) ErrorBox(QString::fromStdString(job->result.message), "ServiceErrorBox");
    // The new state at once, not at the next tick.
    ServiceTick();
  }
  if (serviceQuery_ && serviceQuery_->done.load()) {
    const std::shared_ptr<ServiceJob> job = std::move(serviceQuery_);
    ShowServiceStatus(job->status);
  }
  if (!ServiceBusy()) servicePoll_.stop();
}

void TConfigForm::ShowServiceStatus(const platform::ServiceStatus& status) {
  serviceKnown_ = true;
  if (!serviceCommand_) PageWidget(kPageService)->unsetCursor();
  if (!status.error.empty()) {
    // The manager could not be asked: neither "running" nor "not running" would be true.
    const std::string_view text = lang::LangExtraText(lang::ExtraText::ServiceStateUnknown);
    unknown_->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())) +
                      QLatin1Char(' ') + QString::fromStdString(status.error));
    unknown_->show();
    notInstalled_->hide();
    installed_->hide();
    runningLine_->setVisible(status.installed);
    notRunning_->hide();
    running_->hide();
    // Every button stays usable: its own answer tells what is wrong.
    install_->setEnabled(!status.installed);
    uninstall_->setEnabled(status.installed);
    start_->setEnabled(true);
    stop_->setEnabled(true);
    return;
  }
  unknown_->hide();
  notInstalled_->setVisible(!status.installed);
  installed_->setVisible(status.installed);
  install_->setEnabled(!status.installed);
  uninstall_->setEnabled(status.installed);
  runningLine_->setVisible(status.installed);
  if (!status.installed) {
    start_->setEnabled(false);
    stop_->setEnabled(false);
    return;
  }
  notRunning_->setVisible(!status.running);
  running_->setVisible(status.running);
  start_->setEnabled(!status.running);
  stop_->setEnabled(status.running);
}

void TConfigForm::ServiceButton(const char* which) {
  if (serviceCommand_) return;
  const std::string verb = which;
  if (verb == "install") {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(hooks_.serviceProgram, ec)) {
      ErrorBox(QString::fromLocal8Bit(SystemMessage(ENOENT).c_str()) + QLatin1Char(' ') +
                   QString::fromStdString(hooks_.serviceProgram.string()),
               "ServiceErrorBox");
      ServiceTick();
      return;
    }
  }
  for (QPushButton* button : {install_, uninstall_, start_, stop_}) button->setEnabled(false);
  // Only this page waits; the rest of the window goes on.
  PageWidget(kPageService)->setCursor(Qt::WaitCursor);
  serviceCommand_ = std::make_shared<ServiceJob>();
  std::thread([job = serviceCommand_, verb, program = hooks_.serviceProgram] {
    if (verb == "install") {
      job->result = platform::InstallService(program);
    } else if (verb == "uninstall") {
      job->result = platform::UninstallService();
    } else if (verb == "start") {
      job->result = platform::StartService();
    } else {
      job->result = platform::StopService();
    }
    job->done.store(true);
  }).detach();
  servicePoll_.start();
}

void TConfigForm::ErrorBox(const QString& text, const char* name) {
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
  box->setObjectName(QString::fromLatin1(name));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TConfigForm::StatusTick() {
  ipc::StatusBlock block;
  if (!ipc::ReadDataEx(block, ipc::kStatusReadTimeoutMs)) return;
  if (block.lastSynchronized == 0) {
    lastSync_->setText(QStringLiteral("-"));
    nextSync_->setText(QStringLiteral("-"));
    return;
  }
  lastSync_->setText(gui::LocalTimeText(block.lastSynchronized));
  nextSync_->setText(block.nextSynchronization != 0 ? gui::LocalTimeText(block.nextSynchronization)
                                                    : QStringLiteral("-"));
}

// ---------------------------------------------------------------------------- manual test

bool TConfigForm::SyncBusy() const {
  return syncNow_ != nullptr && !syncNow_->isEnabled();
}

void TConfigForm::ManualSynchronization() {
  if (SyncBusy()) return;
  syncNow_->setEnabled(false);
  syncNow_->setText(QString());
  progressFrame_ = -1;
  ProgressTick();
  ProgressTimer.start();
  call_ = gui::StartManualSync(password_->text());
}

void TConfigForm::ProgressTick() {
  progressFrame_ = (progressFrame_ + 1) % gui::kProgressFrameCount;
  syncNow_->setIcon(progressImages_[static_cast<std::size_t>(progressFrame_)]);
  if (call_ && call_->done.load()) FinishSynchronization();
}

void TConfigForm::FinishSynchronization() {
  const std::shared_ptr<gui::ManualSyncCall> call = std::move(call_);
  if (!call->ok) {
    ErrorBox(gui::SyncFailureText(call->error), "SyncErrorBox");
  } else {
    const gui::SyncResultText result = gui::SyncResultPresentation(call->code);
    ShowButtonBalloon(syncNow_, gui::BelowMiddle(syncNow_), T(result.text), T(20), result.icon);
    if (!TipTimer.isActive()) TipTimer.start();
  }
  ProgressTimer.stop();
  syncNow_->setIcon(QIcon());
  syncNow_->setText(T(103));
  syncNow_->setEnabled(true);
  emit ManualSyncFinished();
}

// ---------------------------------------------------------------------------- placement

void TConfigForm::PlaceWindow() {
  // Whatever was stored or the screen's size: the whole window, title bar included, lies
  // on the screen it opens on.
  const QMargins frame = gui::FrameMargins(this);
  const int left = db_->ReadInteger(keys::MainFormLeft.name, -1);
  if (left == -1) {
    const QRect area = gui::ScreenArea(this);
    const QRect fitted = gui::FitToArea(area, frame, QRect(area.topLeft(), size()), minimumSize());
    const QSize outer(fitted.width() + frame.left() + frame.right(),
                      fitted.height() + frame.top() + frame.bottom());
    resize(fitted.size());
    move(gui::CentredPosition(area, outer));
    return;
  }
  const int top = db_->ReadInteger(keys::MainFormTop.name, y());
  const int width = db_->ReadInteger(keys::MainFormWidth.name, this->width());
  const int height = db_->ReadInteger(keys::MainFormHeight.name, this->height());
  const QRect area = gui::ScreenAreaAt(QPoint(left, top));
  const QRect fitted = gui::FitToArea(area, frame, QRect(left, top, width, height), minimumSize());
  resize(fitted.size());
  move(fitted.topLeft());
  if (db_->ReadInteger(keys::MainFormWindowState.name, 0) == 2) {
    setWindowState(Qt::WindowMaximized);
  }
}

void TConfigForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (placedOnScreen_) return;
  placedOnScreen_ = true;
  // The window manager's frame is known once the window is mapped: a window that still
  // reaches beyond its screen comes back onto it.
  QTimer::singleShot(0, this, [this] {
    if (isMaximized() || isFullScreen()) return;
    const QRect area = gui::ScreenArea(this);
    const QRect fitted =
        gui::FitToArea(area, gui::FrameMargins(this), QRect(pos(), size()), minimumSize());
    if (fitted.size() != size()) resize(fitted.size());
    if (fitted.topLeft() != pos()) move(fitted.topLeft());
  });
}

void TConfigForm::SavePlacement() {
  const int state = isMaximized() ? 2 : isMinimized() ? 1 : 0;
  if (state == 0) {
    db_->WriteInteger(keys::MainFormLeft.name, x());
    db_->WriteInteger(keys::MainFormTop.name, y());
    db_->WriteInteger(keys::MainFormWidth.name, width());
    db_->WriteInteger(keys::MainFormHeight.name, height());
  }
  db_->WriteInteger(keys::MainFormWindowState.name, state);
}

void TConfigForm::closeEvent(QCloseEvent* event) {
  FlushPassword();
  CloseBalloon();
  SavePlacement();
  event->accept();
}

}  // namespace sdr::config
