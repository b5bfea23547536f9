/*
 * Builds and runs the configuration window: a tree of nodes on the left chooses one of the pages
 * stacked on the right, and each page is built only when first shown or asked for. The constructor
 * opens the database, builds the frame, selects the stored language, applies the texts, chooses
 * the start page, then loads the settings and places the window. In that order the first load
 * writes nothing, and every caption is already in the chosen language. The settings binder moves
 * values between the pages and the database, and a timer reloads them when another connection
 * commits. The window also keeps firewall rules in step with the port settings and stores its own
 * placement on close.
 */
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
#include "config/AboutPage.h"
#include "config/AutoSyncPage.h"
#include "config/CheckVersionFrm.h"
#include "config/ConfigPage.h"
#include "config/ConnectionPage.h"
#include "config/DatabasePage.h"
#include "config/IPUtils.h"
#include "config/LanguagePage.h"
#include "config/LogPages.h"
#include "config/LogsPage.h"
#include "config/ManualSyncPage.h"
#include "config/OwnServerPage.h"
#include "config/ServerListPages.h"
#include "config/ServicePage.h"
#include "config/SettingRefusal.h"
#include "config/SettingsBinder.h"
#include "config/TimeServicePage.h"
#include "config/WrapCheckBox.h"
#include "gui/Balloon.h"
#include "gui/ManualSyncRun.h"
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

// The default client area and the narrowest tree, in pixels; ApplyTexts widens the tree for longer
// node texts.
constexpr int kClientWidth = 728;
constexpr int kClientHeight = 529;
constexpr int kTreeWidth = 184;

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// One tree node. kNodes is built in table order, so a parent must stand earlier than its children:
// node 4, whose parent is 3, is created under an item that already exists.
struct Node {
  int parent;  // node index, -1 for the root
  int text;    // string index, -1: "Sundrel"
  // The page this node shows, stored in the item's UserRole.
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
  // Indexed by page number; NewPage uses it only in its default branch, for pages that get a plain
  // TConfigPage.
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

}  // namespace

TConfigForm::TConfigForm(const QStringList& params, ConfigHooks hooks)
    : hooks_(std::move(hooks)), params_(params) {
  // A caller may leave any hook empty. The defaults start programs through gui::StartProgram, open
  // links through QDesktopServices and look for the service program next to this executable.
  if (!hooks_.startProgram) hooks_.startProgram = gui::StartProgram;
  if (!hooks_.openUrl) hooks_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (hooks_.serviceProgram.empty()) {
    hooks_.serviceProgram =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "SdrService";
  }

  // The database comes first because the binder, the status bar's file name and the firewall ports
  // all read it.
  OpenDatabase();

  setObjectName(QStringLiteral("ConfigForm"));
  setWindowIcon(gui::AppIcon());
  syncRun_ = new gui::ManualSyncRun(this);
  connect(syncRun_, &gui::ManualSyncRun::BalloonShown, this, &TConfigForm::BalloonShown);
  // Every binder callback reaches db_ at call time rather than holding a reference taken now, so
  // the database page can close and reopen the file under it.
  TSettingsBinder::Context binding;
  binding.db = [this]() -> store::TSdrDataBase& { return *db_; };
  binding.currentPage = [this] { return pages_ != nullptr ? pages_->currentIndex() : -1; };
  binding.refused = [this](const settings::Key& key, const store::SettingWrite& written) {
    ShowRefusal(key, written);
  };
  // A value the window stored itself clears any refusal shown and, after a pause, moves the
  // firewall rules to its ports.
  binding.stored = [this] {
    statusBar()->clearMessage();
    FirewallFollowsPorts(true);
  };
  binder_ = new TSettingsBinder(std::move(binding), this);
  BuildFrame();

  // Twice a second: a change by another program is on the page within a second.
  SettingsTimer.setInterval(500);
  connect(&SettingsTimer, &QTimer::timeout, this, [this] {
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
    // FirewallFollowsPorts(false) checks the firewall boxes against ports changed by another
    // program without moving any rule.
    binder_->Load(true);
    FirewallFollowsPorts(false);
  });

  // Language first: every caption below is set in it.
  lang::SelectLanguage(db_->ReadInteger(keys::Language.name, lang::DefaultLanguage()));
  // The language page exists here only if something has already built it; it then shows the
  // language just selected.
  if (language_ != nullptr) language_->ShowLanguage(lang::CurrentLanguage());
  // Expanded first: the tree's width is fitted to the node texts it shows.
  tree_->expandAll();
  ApplyTexts();

  // The start page is chosen before anything is loaded: loading then writes nothing.
  const bool service = !params_.isEmpty() && params_.first() == QStringLiteral("service");
  // Started with "service" as its first parameter, the window opens on the service page; otherwise
  // it opens on About.
  SelectNode(service ? kNodeService : kNodeAbout);

  // The server list is seeded with the current local time, in milliseconds since the epoch.
  db_->SeedNtpServerList(
      platform::LocalFromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()));
  binder_->Load(false);
  FirewallFollowsPorts(false);
  // The password is kept as a hash only: the field starts empty.
  if (manualSync_ != nullptr) manualSync_->ClearPassword();

  // Another start of the window is handed to this one, and a later start with the parameter
  // "service" switches this window to the service page.
  PrevInst = new gui::TkvPrevInst(this);
  PrevInst->SetAllowShow(true);
  PrevInst->SetOnFile([this](gui::TkvPrevInst*, const QString& value) {
    if (value == QStringLiteral("service")) SelectNode(kNodeService);
  });
  {
    std::vector<std::string> start;
    for (const QString& param : params) start.push_back(param.toStdString());
    PrevInst->SetStartParams(std::move(start));
  }
  PrevInst->SetUniqeID(QString::fromStdString(ipc::PrevInstName(ipc::kConfigInstancePipe)));

  PlaceWindow();
  // The desktop session ends: close first so the placement is kept.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { close(); });
}

TConfigForm::~TConfigForm() {
  // The database closes last, after the balloon and PrevInst are gone; CloseDatabase flushes the
  // password first.
  CloseBalloon();
  delete PrevInst;
  PrevInst = nullptr;
  CloseDatabase();
}

bool TConfigForm::HandedToOtherInstance() const {
  // True once this start has passed its parameters to a window already running.
  return PrevInst != nullptr && PrevInst->HandedToOther();
}

void TConfigForm::OpenDatabase() {
  db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
}

void TConfigForm::CloseDatabase() {
  // Any password still typed is flushed while the database is open.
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
  // A flat list look: no expand markers and no collapsing, so every node stays visible after
  // expandAll.
  tree_->setRootIsDecorated(false);
  tree_->setItemsExpandable(false);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree_->setMinimumWidth(100);
  tree_->setTextElideMode(Qt::ElideNone);
  tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The column grows to fit its texts and is never elided, so ApplyTexts can measure the width a
  // node text needs.
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree_->header()->setStretchLastSection(false);
  for (int n = 0; n < kNodeCount; ++n) {
    const Node& node = kNodes[static_cast<std::size_t>(n)];
    auto* item = node.parent < 0
                     ? new QTreeWidgetItem(tree_)
                     : new QTreeWidgetItem(nodes_[static_cast<std::size_t>(node.parent)]);
    // PageChanged reads the page number back from here.
    item->setData(0, Qt::UserRole, node.page);
    // The root's fixed caption; the other nodes get their texts in ApplyTexts.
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
  // Tree 184 pixels, handle 5, pages the rest: 728 - 184 - 5 = 539.
  splitter_->setSizes({kTreeWidth, kClientWidth - kTreeWidth - 5});

  ListPageContext lists;
  lists.db = [this]() -> store::TSdrDataBase& { return *db_; };
  // The lists ask the binder whether their page is the current one.
  lists.onPage = [this](int page) { return binder_->OnPage(page); };
  lists_ = std::make_unique<TServerListPages>(pages_, lists, kPageServerList, kPageCommonList,
                                              kPagePrivateList);
  logs_ = std::make_unique<TLogPages>(pages_, lists, kPageHistory, kPageServerLog, kPageEventLog);
  // Their grids wait unseen until their pages are built.
  for (const int page : {kPageServerList, kPageCommonList, kPagePrivateList}) {
    lists_->Page(page)->hide();
  }
  for (const int page : {kPageHistory, kPageServerLog, kPageEventLog}) logs_->Page(page)->hide();
  pageContext_ = std::make_unique<PageContext>();
  PageContext& context = *pageContext_;
  context.binder = binder_;
  context.errorBox = [this](const QString& text, const char* name) { ErrorBox(text, name); };
  context.balloon = [this](QWidget* at, const QString& title, const QString& text, int icon) {
    ShowButtonBalloon(at, title, text, icon);
  };
  context.closeBalloon = [this] { CloseBalloon(); };
  // Each page gets its place now and its content when first needed.
  for (int page = 0; page < kPageCount; ++page) {
    auto* slot = new QWidget(pages_);
    slot->setObjectName(QStringLiteral("Slot%1").arg(page));
    auto* v = new QVBoxLayout(slot);
    v->setContentsMargins(0, 0, 0, 0);
    // A slot's index equals its page number, so pages_->setCurrentIndex(page) shows the right slot
    // before or after its content is built.
    pageSlots_[static_cast<std::size_t>(page)] = slot;
    pages_->addWidget(slot);
  }

  statusText_ = new QLabel(this);
  statusText_->setObjectName(QStringLiteral("StatusBar1"));
  statusBar()->addWidget(statusText_, 1);
  // The status bar shows the database file.
  statusText_->setText(QString::fromStdString(db_->FileName().string()));

  // The narrowest tree, the splitter and the narrowest page: a smaller window would cut
  // the page off instead of wrapping its texts.
  setMinimumSize(100 + 5 + 400, 350);
  // The height adds the status bar's, so the client area stays 529 pixels high.
  resize(kClientWidth, kClientHeight + statusBar()->sizeHint().height());
}

TConfigPage* TConfigForm::EnsurePage(int page) {
  // A page is built once; later calls return the stored widget.
  if (TConfigPage* built = pageWidgets_[static_cast<std::size_t>(page)]) return built;
  QWidget* slot = pageSlots_[static_cast<std::size_t>(page)];
  // What a page needs once it exists: its texts, its values, the state only the window
  // knows.
  const auto Built = [this, page]() -> TConfigPage* {
    TConfigPage* widget = pageWidgets_[static_cast<std::size_t>(page)];
    // In language 0 nothing is applied again. In any other language the whole window's texts are
    // applied, so the new page shows them too.
    if (lang::CurrentLanguage() != 0) ApplyTexts();
    binder_->LoadPage(page);
    if (page == kPageLanguage) language_->ShowLanguage(lang::CurrentLanguage());
    // The password is kept as a hash only: the field starts empty.
    if (page == kPageManualSync) manualSync_->ClearPassword();
    return widget;
  };
  TConfigPage* widget = NewPage(page, *pageContext_);
  // The widget is stored before Built runs, because Built reads it back and ApplyTexts walks
  // pageWidgets_.
  pageWidgets_[static_cast<std::size_t>(page)] = widget;
  QVBoxLayout* v = widget->Content();
  switch (page) {
    case kPageServerList:
    case kPageCommonList:
    case kPagePrivateList:
      v->addWidget(lists_->Page(page), 1);  // the grid takes the height
      lists_->Page(page)->show();
      // The grids scroll themselves.
      slot->layout()->addWidget(widget);
      return Built();
    case kPageHistory:
    case kPageServerLog:
    case kPageEventLog:
      v->addWidget(logs_->Page(page), 1);
      logs_->Page(page)->show();
      slot->layout()->addWidget(widget);
      return Built();
    case kPageDatabase: {
      DatabasePageContext maintenance;
      maintenance.closeDatabase = [this] { CloseDatabase(); };
      maintenance.openDatabase = [this] {
        OpenDatabase();
        logs_->Reopened();  // the grids read the new file, the ranges back at 30 days
      };
      database_ = new TDatabasePage(widget, maintenance);
      v->addWidget(database_);
      break;
    }
    case kPageTimeService:
      timeService_ = new TTimeServicePage(widget);
      v->addWidget(timeService_);
      break;
    default:
      break;
  }
  v->addStretch(1);
  // Every other page scrolls as a whole when the window is too small for it, so no line
  // is squeezed onto another.
  auto* scroll = new QScrollArea(slot);
  scroll->setObjectName(QStringLiteral("Scroll%1").arg(page));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setWidget(widget);
  slot->layout()->addWidget(scroll);
  return Built();
}

void TConfigForm::EnsureAllPages() {
  // Builds every page not yet built, in page order.
  for (int page = 0; page < kPageCount; ++page) EnsurePage(page);
}

TConfigPage* TConfigForm::NewPage(int page, const PageContext& context) {
  // Pages the window must reach later are kept in members: about_, service_, autoSync_,
  // manualSync_, ownServer_ and language_.
  const PageTexts& texts = kPageTexts[static_cast<std::size_t>(page)];
  switch (page) {
    case kPageAbout: {
      TAboutPage::Actions actions;
      actions.openUrl = [this](const QUrl& url) { hooks_.openUrl(url); };
      actions.startControl = [this] {
        return hooks_.startProgram(QStringLiteral("SdrControl"), {});
      };
      // The version check runs as a modal dialog over this window, on the same database.
      actions.checkVersion = [this] { ShowCheckVersion(this, Database()); };
      actions.showService = [this] { SelectNode(kNodeService); };
      about_ = new TAboutPage(pages_, page, context, std::move(actions));
      return about_;
    }
    case kPageService:
      service_ = new TServicePage(pages_, page, context, hooks_.serviceProgram);
      return service_;
    case kPageAutoSync:
      autoSync_ = new TAutoSyncPage(pages_, page, context);
      return autoSync_;
    case kPageManualSync:
      manualSync_ = new TManualSyncPage(pages_, page, context, *syncRun_);
      connect(manualSync_, &TManualSyncPage::Finished, this, &TConfigForm::ManualSyncFinished);
      return manualSync_;
    case kPageConnection:
      // The connection page calls back here to place the outgoing firewall box; the own-server
      // page gets the incoming one.
      return new TConnectionPage(pages_, page, context, [this](QWidget* w, QVBoxLayout* v) {
        FirewallBox(w, v, kPageConnection, "OUT");
      });
    case kPageOwnServer:
      ownServer_ = new TOwnServerPage(pages_, page, context, [this](QWidget* w, QVBoxLayout* v) {
        FirewallBox(w, v, kPageOwnServer, "IN");
      });
      return ownServer_;
    case kPageLogs:
      return new TLogsPage(pages_, page, context);
    case kPageLanguage:
      language_ = new TLanguagePage(pages_, page, context, [this](int n) { ChangeLanguage(n); });
      return language_;
    default:
      // The server lists, the logs, the database and the time service: the widgets of
      // their own files below the title.
      return new TConfigPage(pages_, page, texts.title, texts.description, context);
  }
}

bool TConfigForm::StoreSetting(const settings::Key& key, const QString& value) {
  return binder_->Store(key, value);
}

void TConfigForm::ShowRefusal(const settings::Key& key, const store::SettingWrite& written) {
  // The message stays until the next value stored clears it.
  statusBar()->showMessage(SettingRefusalText(key, written));
}

void TConfigForm::ApplyTexts() {
  setWindowTitle(QStringLiteral("Sundrel - ") + T(106));
  // A hint that already shows text is worded again in the new language.
  for (const FirewallCheck* check : {&firewallOut_, &firewallIn_}) {
    if (check->hint != nullptr && !check->hint->text().isEmpty()) ShowFirewallHint(*check);
  }
  // texts_ pairs widgets with string numbers, so their captions follow language changes.
  for (const auto& [button, index] : texts_) button->setText(T(index));
  for (TConfigPage* page : pageWidgets_) {
    if (page != nullptr) page->ApplyTexts();
  }
  for (int n = 0; n < kNodeCount; ++n) {
    const Node& node = kNodes[static_cast<std::size_t>(n)];
    if (node.text >= 0) nodes_[static_cast<std::size_t>(n)]->setText(0, T(node.text));
  }
  // The tree is at least 184 pixels wide and wide enough for its longest text in the
  // language chosen, so no node text is cut.
  tree_->resizeColumnToContents(0);
  // The tree needs its column width plus both frames plus 8 pixels, kept between 184 and 320. With
  // a column of 250 and a frame of 1 it needs 260; at 184 of a total of 723, the sizes become 260
  // and 463. The tree is only ever widened, and the pages never drop below 400.
  const int needed = tree_->columnWidth(0) + 2 * tree_->frameWidth() + 8;
  const int treeWidth = std::clamp(needed, kTreeWidth, 320);
  if (splitter_->sizes().value(0) < treeWidth) {
    const int total = splitter_->sizes().value(0) + splitter_->sizes().value(1);
    splitter_->setSizes({treeWidth, std::max(total - treeWidth, 400)});
  }
  if (lists_) lists_->ApplyTexts();
  if (logs_) logs_->ApplyTexts();
  if (timeService_ != nullptr) timeService_->ApplyTexts();
  if (database_ != nullptr) database_->ApplyTexts();
  LayoutPass();
}

void TConfigForm::ChangeLanguage(int number) {
  // Checking the start language while the window is built must not store it.
  if (!isVisible()) return;
  lang::SelectLanguage(number);
  // What is stored is the language actually selected, read back after SelectLanguage.
  db_->WriteInteger(keys::Language.name, lang::CurrentLanguage());
  ApplyTexts();
}

void TConfigForm::SelectNode(int node) {
  if (node < 0 || node >= kNodeCount) return;
  QTreeWidgetItem* item = nodes_[static_cast<std::size_t>(node)];
  // setCurrentItem on the item that is already current emits no signal, so the page is refreshed
  // directly.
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
  // A password typed on the page being left is stored before anything else changes.
  FlushPassword();
  const int page = item->data(0, Qt::UserRole).toInt();
  // Remembered before EnsurePage builds the page.
  const bool fresh = pageWidgets_[static_cast<std::size_t>(page)] == nullptr;
  TConfigPage* shown = EnsurePage(page);
  pages_->setCurrentIndex(page);
  // A page built just now is laid out before anything measures it.
  if (fresh) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (lists_) lists_->PageShown(page);
  if (logs_) logs_->PageShown(page);
  if (page == kPageTimeService && timeService_ != nullptr) timeService_->Refresh();
  FirewallPageShown(page);
  // The reload timer runs only for pages the binder manages, and every other built page is told it
  // is hidden.
  SettingsTimer.stop();
  for (TConfigPage* widget : pageWidgets_) {
    if (widget != nullptr && widget->Index() != page) widget->Hidden();
  }
  if (binder_->HasPage(page)) {
    // Values are reloaded on entering a page, so it shows what the database holds now.
    binder_->Load(true);
    SettingsTimer.start();
  }
  shown->Shown();
  CloseBalloon();
  LayoutPass();
}

void TConfigForm::LayoutPass() {
  // Until the service page exists there is nothing to lay out; its buttons are laid out for the
  // width of the page area.
  if (pages_ == nullptr || service_ == nullptr) return;
  service_->LayoutButtons(pages_->width());
}

void TConfigForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  LayoutPass();
}

void TConfigForm::FlushPassword() {
  // Only possible with an open database and a built manual sync page.
  if (db_ && manualSync_ != nullptr) manualSync_->FlushPassword();
}

// ---------------------------------------------------------------------------- firewall

void TConfigForm::FirewallBox(QWidget* page, QVBoxLayout* v, int pageIndex, const char* direction) {
  // The connection page's box handles outgoing ("OUT") rules and the own-server page's box handles
  // incoming ("IN") ones.
  FirewallCheck& check = pageIndex == kPageConnection ? firewallOut_ : firewallIn_;
  check.direction = direction;
  check.box = new WrapCheckBox(page);
  check.box->setObjectName(pageIndex == kPageConnection ? QStringLiteral("FirewallClient")
                                                        : QStringLiteral("FirewallServer"));
  // Caption string 68, set again on each ApplyTexts.
  texts_.emplace_back(check.box, 68);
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
}

void TConfigForm::FirewallPageShown(int page) {
  if (page != kPageConnection && page != kPageOwnServer) return;
  FirewallCheck& check = page == kPageConnection ? firewallOut_ : firewallIn_;
  // The firewall is examined only the first time the page is shown, and DetectFirewall runs once
  // for both boxes.
  if (check.looked) return;
  check.looked = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const FirewallLog log = [this](const std::string& line) { LogEvent(line); };
  if (!firewall_) firewall_ = DetectFirewall(log);
  // Without a firewall, the box stays disabled and unchecked and the hint below explains why.
  const bool active = firewall_->backend != FirewallBackend::None;
  check.box->setEnabled(active);
  // The ports looked at are remembered, so a later move knows which rule to move.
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
  // Acts only while the binder counts the page as current and a firewall exists.
  if (!binder_->OnPage(page) || !firewall_ || firewall_->backend == FirewallBackend::None) return;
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
      // Set up once: UniqueConnection keeps a second setup from connecting the timer twice, and
      // each stored value restarts the 400 ms wait.
      firewallFollow_.setSingleShot(true);
      firewallFollow_.setInterval(400);
      connect(&firewallFollow_, &QTimer::timeout, this, &TConfigForm::MoveFirewallRules,
              Qt::UniqueConnection);
    }
    firewallFollow_.start();
    return;
  }
  if (firewallFollow_.isActive()) return;  // the window's own change moves the rules
  // A change made by another program is only looked at: each box shows whether a rule exists for
  // the new ports, and no rule is moved.
  const FirewallPorts now = CurrentFirewallPorts();
  for (FirewallCheck* check : {&firewallOut_, &firewallIn_}) {
    // A box never looked at, or whose ports are unchanged in its direction, is skipped.
    if (!check->looked || !FirewallPortsDiffer(check->direction, check->ports, now)) continue;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const FirewallLog log = [this](const std::string& line) { LogEvent(line); };
    check->box->setChecked(FirewallRuleExists(*firewall_, check->direction, now, log));
    QApplication::restoreOverrideCursor();
    check->ports = now;
  }
}

void TConfigForm::MoveFirewallRules() {
  // Runs 400 ms after the last stored value, when the database may have been closed for
  // maintenance.
  if (!db_ || !firewall_ || firewall_->backend == FirewallBackend::None) return;
  const FirewallPorts now = CurrentFirewallPorts();
  for (FirewallCheck* check : {&firewallOut_, &firewallIn_}) {
    if (!check->looked || !FirewallPortsDiffer(check->direction, check->ports, now)) continue;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const FirewallLog log = [this](const std::string& line) { LogEvent(line); };
    // A checked box moves its rule from the remembered ports to the new ones and shows whether
    // that worked. An unchecked box only shows whether a rule already exists there.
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
  // The SOCKS port counts only when SOCKS is on and a server name is given; otherwise it is 0.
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

void TConfigForm::ShowButtonBalloon(QWidget* at, const QString& title, const QString& text,
                                    int icon) {
  // The balloon points at the middle of the widget's lower edge.
  syncRun_->ShowBalloon(at, gui::BelowMiddle(at), title, text, icon);
}

void TConfigForm::CloseBalloon() {
  if (syncRun_ != nullptr) syncRun_->CloseBalloon();
}

QFrame* TConfigForm::Balloon() const {
  return syncRun_->Balloon();
}

// ---------------------------------------------------------------------------- pages

void TConfigForm::ServiceTick() {
  // Each of these calls builds its page first, so it works before the user has opened that page.
  EnsurePage(kPageService);
  service_->Tick();
}

bool TConfigForm::ServiceBusy() const {
  return service_ != nullptr && service_->Busy();
}

void TConfigForm::StatusTick() {
  EnsurePage(kPageAutoSync);
  autoSync_->StatusTick();
}

bool TConfigForm::SyncBusy() const {
  return manualSync_ != nullptr && manualSync_->Busy();
}

void TConfigForm::ManualSynchronization() {
  EnsurePage(kPageManualSync);
  manualSync_->Synchronize();
}

QStringList TConfigForm::BindAddresses() {
  EnsurePage(kPageOwnServer);
  return ownServer_->BindAddresses();
}

void TConfigForm::ErrorBox(const QString& text, const char* name) {
  // Not modal: open returns at once, and the box deletes itself when closed.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
  box->setObjectName(QString::fromLatin1(name));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// ---------------------------------------------------------------------------- placement

void TConfigForm::PlaceWindow() {
  // Whatever was stored or the screen's size: the whole window, title bar included, lies
  // on the screen it opens on.
  const QMargins frame = gui::FrameMargins(this);
  // A left of -1 means no placement was stored. The current size is then fitted into the screen
  // area, and the window, frame included, is centred.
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
  // A stored rectangle is fitted into the area of the screen at its top-left corner.
  const QRect area = gui::ScreenAreaAt(QPoint(left, top));
  const QRect fitted = gui::FitToArea(area, frame, QRect(left, top, width, height), minimumSize());
  resize(fitted.size());
  move(fitted.topLeft());
  // A stored state of 2 reopens the window maximised over that rectangle.
  if (db_->ReadInteger(keys::MainFormWindowState.name, 0) == 2) {
    setWindowState(Qt::WindowMaximized);
  }
}

void TConfigForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Only the first show is corrected; later shows keep the window where the user put it.
  if (placedOnScreen_) return;
  placedOnScreen_ = true;
  // The window manager's frame is known once the window is mapped: a window that still
  // reaches beyond its screen comes back onto it.
  QTimer::singleShot(0, this, [this] {
    // A maximised or full-screen window is left where the window manager placed it.
    if (isMaximized() || isFullScreen()) return;
    const QRect area = gui::ScreenArea(this);
    const QRect fitted =
        gui::FitToArea(area, gui::FrameMargins(this), QRect(pos(), size()), minimumSize());
    if (fitted.size() != size()) resize(fitted.size());
    if (fitted.topLeft() != pos()) move(fitted.topLeft());
  });
}

void TConfigForm::SavePlacement() {
  // The states are 0 normal, 1 minimised and 2 maximised. The rectangle is stored only in the
  // normal state, so a maximised window keeps its last normal rectangle for the next start.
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
  // The password and the placement are stored while the database is still open, before the window
  // closes.
  FlushPassword();
  CloseBalloon();
  SavePlacement();
  event->accept();
}

}  // namespace sdr::config
