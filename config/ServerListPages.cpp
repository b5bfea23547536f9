/*
 * Builds the three server-list pages of the configuration window on a shared base. TListPageBase
 * owns a TServerGrid and a ServerTableModel, binds them on the first Shown, and reloads while
 * keeping a row selected. The NTP page chains list, stratum, country and server combo boxes over
 * the catalogues, and adds, deletes or reorders NTP entries through the grid's three icons. The
 * common page shows its table and the date of its last update; the private page edits its table
 * through dialogs and workbook import and export. Choices are written to Db() only when OnPage()
 * holds, and signal blockers keep loading from writing back.
 */
#include "config/ServerListPages.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/SettingsKeys.h"
#include "config/AddServerFrm.h"
#include "config/DatabaseError.h"
#include "config/ExportXls.h"
#include "config/FileDialogs.h"
#include "config/ImportXls.h"
#include "config/ListImages.h"
#include "config/ServerGrid.h"
#include "config/ServerTableModel.h"
#include "config/UpdateServerFrm.h"
#include "gui/LanguageLocale.h"
#include "lang/LangUnit.h"
#include "store/LanguageUtils.h"
#include "store/StoreError.h"
#include "store/SvcSdrDB.h"
#include "xls/WorkbookReader.h"
#include "xls/XlsError.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;

// Text for a language-table index.
QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

QString Colon(int index) {
  return T(index) + QLatin1Char(':');
}

// The system country from the store, used as the default when no country setting is stored.
std::string SystemCountry() {
  std::string country;
  store::SystemCountryName(country);
  return country;
}

QLabel* NewLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Suspends a widget's drawing for a scope.
class Suspend {
 public:
  // The destructor restores the earlier state instead of switching updates on. Nested scopes, such
  // as DeleteAll around Reload, therefore keep drawing off until the outermost one ends.
  explicit Suspend(QWidget* w) : w_(w), was_(w->updatesEnabled()) { w_->setUpdatesEnabled(false); }
  ~Suspend() { w_->setUpdatesEnabled(was_); }
  Suspend(const Suspend&) = delete;
  Suspend& operator=(const Suspend&) = delete;

 private:
  QWidget* w_;
  bool was_;
};

}  // namespace

// ---------------------------------------------------------------------------- shared

TListPageBase::TListPageBase(QWidget* parent, ListPageContext context, int page, ServerTable table,
                             int iconCount)
    : QWidget(parent), context_(std::move(context)), page_(page), table_(table) {
  grid_ = new TServerGrid(this, iconCount);
  grid_->setObjectName(QString::fromLatin1(TableName(table)) + QStringLiteral("Grid"));
  // The model exists from construction, but the grid is bound to it only in Shown.
  model_ = new ServerTableModel(context_.db, table, this);
  connect(model_, &ServerTableModel::ReadFailed, this,
          [this](const QString& text) { ShowDatabaseError(this, text); });
}

void TListPageBase::Shown() {
  // Binding happens once; later showings change nothing.
  if (!grid_->Bound()) grid_->Bind(model_);
}

void TListPageBase::ApplyTexts() {
  grid_->ApplyTitles();
}

bool TListPageBase::Ask(int text, const char* name) {
  QMessageBox box(QMessageBox::Question, window()->windowTitle(), T(text),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setObjectName(QString::fromLatin1(name));
  // With No as the default, Enter does not confirm. exec blocks until the user answers.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void TListPageBase::ErrorBox(const QString& text) {
  auto* box =
      new QMessageBox(QMessageBox::Critical, window()->windowTitle(), text, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("ListErrorBox"));
  // open() returns at once, and the box deletes itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

std::optional<std::int64_t> TListPageBase::CurrentId() const {
  const int row = grid_->CurrentRow();
  if (row < 0 || row >= model_->rowCount()) return std::nullopt;
  return model_->Record(row).id;
}

// The row of `id` is selected if it still exists; otherwise fallbackRow, clamped to the last row.
// Example: deleting row 4 of 5 leaves 4 rows, and fallback 4 becomes 3. An empty list selects
// nothing; an unbound grid is left alone.
void TListPageBase::Reload(std::optional<std::int64_t> id, int fallbackRow) {
  if (!grid_->Bound()) return;
  // Drawing pauses while the model resets and the selection moves.
  const Suspend suspended(grid_);
  model_->Reload();
  int row = id ? model_->RowOfId(*id) : -1;
  if (row < 0) row = std::min(fallbackRow, model_->rowCount() - 1);
  if (row >= 0) grid_->SelectRow(std::max(row, 0));
}

// ---------------------------------------------------------------------------- NTP list

TNtpServerListPage::TNtpServerListPage(QWidget* parent, ListPageContext context, int page)
    : TListPageBase(parent, std::move(context), page, ServerTable::Ntp, 3) {
  listLabel_ = NewLabel(this);
  stratumLabel_ = NewLabel(this);
  countryLabel_ = NewLabel(this);
  serverLabel_ = NewLabel(this);
  list_ = new QComboBox(this);
  list_->setObjectName(QStringLiteral("ServerListType"));
  // Item 0 is the common list and item 1 the private one, matching Catalogue().
  list_->addItems({T(26), T(27)});
  stratum_ = new QComboBox(this);
  stratum_->setObjectName(QStringLiteral("Stratum"));
  stratum_->addItems({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral(">2")});
  country_ = new QComboBox(this);
  country_->setObjectName(QStringLiteral("Country"));
  server_ = new QComboBox(this);
  server_->setObjectName(QStringLiteral("Server"));
  for (QComboBox* box : {country_, server_}) {
    // The boxes are sized for 24 characters, not for their longest entry.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(24);
    box->setMaxVisibleItems(20);
  }
  add_ = new QPushButton(this);
  add_->setObjectName(QStringLiteral("AddServer"));
  // Enabled by ServerChanged only when the chosen catalogue server is not yet in the NTP list.
  add_->setEnabled(false);

  auto* form = new QGridLayout;
  form->setContentsMargins(0, 0, 0, 0);
  form->addWidget(listLabel_, 0, 0);
  form->addWidget(list_, 0, 1, Qt::AlignLeft);
  form->addWidget(stratumLabel_, 1, 0);
  form->addWidget(stratum_, 1, 1, Qt::AlignLeft);
  form->addWidget(countryLabel_, 2, 0);
  form->addWidget(country_, 2, 1);
  form->addWidget(serverLabel_, 3, 0);
  form->addWidget(server_, 3, 1);
  form->addWidget(add_, 3, 2);
  form->setColumnStretch(1, 1);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->addLayout(form);
  v->addWidget(grid_, 1);

  {
    // Loading: the settings come in without writing back.
    const QSignalBlocker a(list_);
    const QSignalBlocker b(stratum_);
    // Clamping maps any stored value outside the items onto the nearest valid index.
    list_->setCurrentIndex(std::clamp(Db().ReadInteger(keys::ServerListType), 0, 1));
    stratum_->setCurrentIndex(std::clamp(Db().ReadInteger(keys::Stratum), 0, 2));
  }
  // A change of list or stratum rebuilds the countries and then the servers.
  connect(list_, &QComboBox::currentIndexChanged, this, [this] { CatalogueSelection(); });
  connect(stratum_, &QComboBox::currentIndexChanged, this, [this] { CatalogueSelection(); });
  connect(country_, &QComboBox::currentIndexChanged, this, [this] { CountryChanged(); });
  // activated fires on a user's choice, not on setCurrentIndex. Only picked countries are stored,
  // under the key of the current catalogue.
  connect(country_, &QComboBox::activated, this, [this] {
    if (!OnPage() || country_->currentIndex() < 0) return;
    const auto& key =
        Catalogue() == ServerTable::Common ? keys::CommonCountry : keys::PrivateCountry;
    Db().WriteString(key.name, country_->currentText().toStdString());
  });
  connect(server_, &QComboBox::currentIndexChanged, this, [this] { ServerChanged(true); });
  connect(add_, &QPushButton::clicked, this, &TNtpServerListPage::AddServer);
  connect(grid_, &TServerGrid::iconClicked, this, &TNtpServerListPage::IconClicked);
  CatalogueSelection();
}

ServerTable TNtpServerListPage::Catalogue() const {
  return list_->currentIndex() == 1 ? ServerTable::Private : ServerTable::Common;
}

void TNtpServerListPage::CatalogueSelection() {
  const ServerTable catalogue = Catalogue();
  const auto& key = catalogue == ServerTable::Common ? keys::CommonCountry : keys::PrivateCountry;
  // The stored country for this catalogue; without one, the system country.
  const QString preferred = QString::fromStdString(Db().ReadString(key.name, SystemCountry()));
  countries_ = CatalogueCountries(Db(), catalogue);
  {
    const QSignalBlocker quiet(country_);
    country_->clear();
    // The first country is used when no name matches the preferred one (case ignored); an empty
    // catalogue gives -1.
    int chosen = countries_.empty() ? -1 : 0;
    for (std::size_t i = 0; i < countries_.size(); ++i) {
      const QString name = QString::fromStdString(countries_[i].value_or(""));
      country_->addItem(name);
      if (chosen == 0 && name.compare(preferred, Qt::CaseInsensitive) == 0) {
        chosen = static_cast<int>(i);
      }
    }
    country_->setCurrentIndex(chosen);
  }
  // The list and stratum choices are saved only when OnPage() holds.
  if (OnPage()) {
    Db().WriteInteger(keys::ServerListType.name, list_->currentIndex());
    Db().WriteInteger(keys::Stratum.name, stratum_->currentIndex());
  }
  // Called directly because country_'s signals were blocked while it was refilled.
  CountryChanged();
}

void TNtpServerListPage::CountryChanged() {
  const int c = country_->currentIndex();
  servers_.clear();
  if (c >= 0 && c < static_cast<int>(countries_.size())) {
    // The stratum index (0, 1, 2 for "1", "2", ">2") is passed as is.
    servers_ = CatalogueServers(Db(), Catalogue(), countries_[static_cast<std::size_t>(c)],
                                stratum_->currentIndex());
  }
  {
    // Blocked so that ServerChanged runs once, below, and not on every clear or addItem.
    const QSignalBlocker quiet(server_);
    server_->clear();
    for (const ServerRecord& s : servers_)
      server_->addItem(QString::fromStdString(s.server.value_or("")));
    server_->setCurrentIndex(servers_.empty() ? -1 : 0);
  }
  ServerChanged(true);
}

void TNtpServerListPage::ServerChanged(bool moveSelection) {
  const int s = server_->currentIndex();
  if (s < 0 || s >= static_cast<int>(servers_.size())) {
    add_->setEnabled(false);
    return;
  }
  const std::optional<std::int64_t> found =
      FindNtpServer(Db(), servers_[static_cast<std::size_t>(s)].server.value_or(""));
  add_->setEnabled(!found);
  // SelectRow ignores a -1 from RowOfId.
  if (found && moveSelection && grid_->Bound()) grid_->SelectRow(model_->RowOfId(*found));
}

void TNtpServerListPage::AddServer() {
  const int s = server_->currentIndex();
  if (s < 0 || s >= static_cast<int>(servers_.size())) return;
  // Binds the grid first; otherwise Reload below would return without doing anything.
  Shown();
  // The new row stands above the selected one; into an empty list with IDX 0.
  const std::optional<std::int64_t> selected = model_->rowCount() == 0 ? std::nullopt : CurrentId();
  const std::int64_t id = AddNtpServer(Db(), selected, servers_[static_cast<std::size_t>(s)]);
  Reload(id, 0);
  // The server is now listed, so Add turns off and its row is selected.
  ServerChanged(true);
}

void TNtpServerListPage::IconClicked(int row, int icon) {
  if (row < 0 || row >= model_->rowCount()) return;
  switch (icon) {
    case TServerGrid::kDeleteIcon: {
      const std::int64_t id = model_->Record(row).id;
      if (!Ask(2, "DeleteQuestion")) return;
      DeleteServer(Db(), ServerTable::Ntp, id);
      // Selection falls on the row that took the deleted row's place, or on the new last row.
      Reload(std::nullopt, row);
      ServerChanged(false);  // a deleted server may be added again
      break;
    }
    case TServerGrid::kMoveDownIcon:
      if (!model_->IsLastRow(row)) {
        // When the next row is not loaded yet, fetchMore loads more rows before Move reads
        // Record(row + 1). Move still returns if none arrives.
        if (row + 1 >= model_->rowCount()) model_->fetchMore({});
        Move(row, row + 1);
      }
      break;
    case TServerGrid::kMoveUpIcon:
      if (row > 0) Move(row, row - 1);
      break;
    default:
      break;
  }
}

void TNtpServerListPage::Move(int row, int other) {
  if (other < 0 || other >= model_->rowCount()) return;
  const std::int64_t id = model_->Record(row).id;
  // Swaps the IDX values of the two entries. Reload then finds the moved server by its id, with
  // the target row as fallback.
  SwapNtpIndexes(Db(), id, model_->Record(other).id);
  Reload(id, other);
}

void TNtpServerListPage::Shown() {
  const bool first = !grid_->Bound();
  TListPageBase::Shown();
  // On the first showing the grid has only just been filled, so the matching server's row is
  // selected now.
  if (first) ServerChanged(true);
}

void TNtpServerListPage::ApplyTexts() {
  TListPageBase::ApplyTexts();
  listLabel_->setText(Colon(25));
  stratumLabel_->setText(Colon(32));
  countryLabel_->setText(Colon(28));
  serverLabel_->setText(Colon(29));
  add_->setText(T(30));
  // Items are renamed under the blocker, and the index is read from the settings again without
  // triggering CatalogueSelection.
  const QSignalBlocker quiet(list_);
  list_->setItemText(0, T(26));
  list_->setItemText(1, T(27));
  list_->setCurrentIndex(std::clamp(Db().ReadInteger(keys::ServerListType), 0, 1));
}

// ---------------------------------------------------------------------------- common list

TCommonListPage::TCommonListPage(QWidget* parent, ListPageContext context, int page)
    : TListPageBase(parent, std::move(context), page, ServerTable::Common, 0) {
  update_ = new QPushButton(this);
  update_->setObjectName(QStringLiteral("UpdateList"));
  updatedLabel_ = NewLabel(this);
  date_ = NewLabel(this);
  date_->setObjectName(QStringLiteral("ListUpdated"));
  auto* line = new QHBoxLayout;
  line->addWidget(updatedLabel_);
  line->addWidget(date_);
  line->addStretch(1);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(update_, 0, Qt::AlignLeft);
  v->addLayout(line);
  v->addWidget(grid_, 1);
  connect(update_, &QPushButton::clicked, this, [this] {
    // Uses the context's update callback if one is set; otherwise a modal update form.
    if (context_.updateList) {
      context_.updateList();
    } else {
      TUpdateServerForm form(window(), Db());
      form.exec();
    }
    // After the update, the date is re-read, and the grid is reloaded when bound, keeping its
    // current entry.
    ReadDate();
    if (grid_->Bound()) Reload(CurrentId(), 0);
  });
  ReadDate();
}

QString TCommonListPage::UpdatedText(std::int64_t seconds) {
  // Seconds after 1970-01-01 00:00 as a plain date: no time-zone conversion.
  const QDate date = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).date();
  // In the window's language, whatever the system's locale.
  return gui::CurrentLanguageLocale().toString(date, QLocale::LongFormat);
}

void TCommonListPage::ReadDate() {
  // CommonServerTime is stored as seconds since the epoch.
  date_->setText(UpdatedText(Db().ReadInteger(keys::CommonServerTime)));
}

void TCommonListPage::ApplyTexts() {
  TListPageBase::ApplyTexts();
  update_->setText(T(85));
  updatedLabel_->setText(Colon(105));
  ReadDate();
}

// ---------------------------------------------------------------------------- private list

TPrivateListPage::TPrivateListPage(QWidget* parent, ListPageContext context, int page)
    : TListPageBase(parent, std::move(context), page, ServerTable::Private, 1) {
  add_ = new QPushButton(this);
  add_->setObjectName(QStringLiteral("AddPrivateServer"));
  deleteAll_ = ListIconButton(this, kImageDeleteAll, "DeleteAllRecords");
  export_ = ListIconButton(this, kImageExport, "ExportRecords");
  import_ = ListIconButton(this, kImageImport, "ImportRecords");
  auto* line = new QHBoxLayout;
  line->addWidget(add_);
  line->addStretch(1);
  line->addWidget(deleteAll_);
  line->addWidget(export_);
  line->addWidget(import_);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->addLayout(line);
  v->addWidget(grid_, 1);

  connect(add_, &QPushButton::clicked, this, &TPrivateListPage::AddServer);
  connect(deleteAll_, &QToolButton::clicked, this, &TPrivateListPage::DeleteAll);
  connect(export_, &QToolButton::clicked, this, [this] {
    const QString file = ChooseXlsFile(this, Db(), true, T(27));
    if (!file.isEmpty()) ExportTo(file);
  });
  connect(import_, &QToolButton::clicked, this, [this] {
    const QString file = ChooseXlsFile(this, Db(), false, T(27));
    if (!file.isEmpty()) ImportFrom(file);
  });
  connect(grid_, &TServerGrid::iconClicked, this, &TPrivateListPage::IconClicked);
  connect(grid_, &QAbstractItemView::doubleClicked, this,
          [this](const QModelIndex& index) { EditRow(index.row()); });
}

void TPrivateListPage::AddServer() {
  TAddServerForm form(window());
  ServerValues preset;
  // The form starts with the stored private country (default: the system country) and an empty
  // server field.
  preset.country = Db().ReadString(keys::PrivateCountry.name, SystemCountry());
  form.SetValues(preset);
  form.ServerEdit()->clear();
  // Cancel leaves the database untouched.
  if (form.exec() != QDialog::Accepted) return;
  try {
    const std::int64_t id = AppendServer(Db(), ServerTable::Private, form.Values());
    // Binds the grid if this page had not been shown yet, so Reload can select the new row.
    Shown();
    Reload(id, 0);
  } catch (const store::StoreError& e) {
    ErrorBox(DatabaseErrorText(e));
  }
}

void TPrivateListPage::EditRow(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  const ServerRecord record = model_->Record(row);
  TAddServerForm form(window());
  // A missing port shows as 123 and a missing stratum as 1.
  form.SetValues({record.server.value_or(""), static_cast<int>(record.port.value_or(123)),
                  static_cast<int>(record.stratum.value_or(1)), record.country.value_or("")});
  if (form.exec() != QDialog::Accepted) return;
  try {
    // Found again by its ID; deleted meanwhile, it comes back as a new row.
    const std::int64_t id = ReplaceServer(Db(), ServerTable::Private, record.id, form.Values());
    Reload(id, row);
  } catch (const store::StoreError& e) {
    ErrorBox(DatabaseErrorText(e));
  }
}

void TPrivateListPage::IconClicked(int row, int icon) {
  // This grid has the delete icon only (iconCount 1).
  if (icon != TServerGrid::kDeleteIcon || row < 0 || row >= model_->rowCount()) return;
  const std::int64_t id = model_->Record(row).id;
  if (!Ask(2, "DeleteQuestion")) return;
  DeleteServer(Db(), ServerTable::Private, id);
  Reload(std::nullopt, row);
}

void TPrivateListPage::DeleteAll() {
  if (!Ask(3, "DeleteAllQuestion")) return;
  // One suspension covers both the delete and the reload.
  const Suspend suspended(grid_);
  DeleteAllServers(Db(), ServerTable::Private);
  Reload(std::nullopt, 0);
}

void TPrivateListPage::ExportTo(const QString& file) {
  // Export reads the grid, so the grid is bound and loaded first.
  Shown();
  try {
    ExportGridToXls(file, *grid_);
  } catch (const std::exception& e) {
    ErrorBox(DatabaseErrorText(e));
  }
}

void TPrivateListPage::ImportFrom(const QString& file) {
  Shown();
  const Suspend suspended(grid_);
  QString error;
  QStringList notes;
  // A large or damaged workbook can take many seconds: the window answers meanwhile,
  // behind a progress dialog whose Cancel keeps the list. The bar follows the rows of the
  // sheet being read once they arrive.
  QProgressDialog progress(T(43), T(87), 0, 0, this);
  progress.setObjectName(QStringLiteral("ImportProgress"));
  progress.setWindowTitle(window()->windowTitle());
  progress.setWindowModality(Qt::WindowModal);
  // The dialog appears only once the import has run for 200 ms.
  progress.setMinimumDuration(200);
  // The importer calls this to handle events for up to 20 ms, so a Cancel click can register; it
  // returns false once Cancel was pressed.
  auto keepGoing = [&progress] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return !progress.wasCanceled();
  };
  try {
    ImportXlsToTable(file, Db(), ServerTable::Private, &notes, keepGoing,
                     [&progress](std::uint32_t row, std::uint32_t rows) {
                       // Every 256th row: the bar moves, the rows go on at full speed.
                       if (row % 256 != 0) return;
                       if (progress.maximum() != static_cast<int>(rows)) {
                         progress.setMaximum(static_cast<int>(rows));
                       }
                       progress.setValue(static_cast<int>(row));
                     });
  } catch (const xls::ReadCancelled&) {
    // The user's choice: nothing was stored.
  } catch (const std::exception& e) {
    error = DatabaseErrorText(e);
  }
  // reset closes the dialog before any result boxes open.
  progress.reset();
  // Rows stored before an error stay and are shown.
  Reload(CurrentId(), 0);
  // Notes and errors each get their own non-blocking box, so both can appear after one import.
  if (!notes.isEmpty()) {
    // Sheets passed over or read without a title row: never silently.
    auto* box = new QMessageBox(QMessageBox::Information, window()->windowTitle(),
                                notes.join(QLatin1Char('\n')), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("ListImportNotes"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  }
  if (!error.isEmpty()) ErrorBox(error);
}

void TPrivateListPage::ApplyTexts() {
  TListPageBase::ApplyTexts();
  add_->setText(T(30));
  deleteAll_->setToolTip(T(41));
  export_->setToolTip(T(42));
  import_->setToolTip(T(43));
}

// ---------------------------------------------------------------------------- the three

TServerListPages::TServerListPages(QWidget* parent, const ListPageContext& context, int ntpPage,
                                   int commonPage, int privatePage)
    : ntp_(new TNtpServerListPage(parent, context, ntpPage)),
      common_(new TCommonListPage(parent, context, commonPage)),
      private_(new TPrivateListPage(parent, context, privatePage)),
      ntpPage_(ntpPage),
      commonPage_(commonPage),
      privatePage_(privatePage) {}

TListPageBase* TServerListPages::Page(int page) const {
  // A page number that belongs to none of the three gives nullptr, which PageShown ignores.
  if (page == ntpPage_) return ntp_;
  if (page == commonPage_) return common_;
  if (page == privatePage_) return private_;
  return nullptr;
}

void TServerListPages::ApplyTexts() {
  ntp_->ApplyTexts();
  common_->ApplyTexts();
  private_->ApplyTexts();
}

void TServerListPages::PageShown(int page) {
  if (TListPageBase* p = Page(page)) p->Shown();
}

}  // namespace sdr::config
