/*
 * Builds the three log pages and the holder that routes the window's page changes to them. Each
 * page stays unbound until first shown: until then its dates are only remembered, and Shown
 * attaches the model, reads the last log time, applies the range and sizes the columns. While a
 * shown page's box is checked, a one-second timer compares the stored last log time with the one
 * last seen and, when it changed, refreshes the model and chart and moves to the newest row.
 * Delete and export act on the model's current range.
 */
#include "config/LogPages.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "config/DatabaseError.h"
#include "config/FileDialogs.h"
#include "config/HistoryChart.h"
#include "config/ListImages.h"
#include "lang/LangUnit.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

constexpr int kUpdateMs = 1000;
constexpr int kDefaultDays = 30;
// Space on each side of a cell's text; a row is one font line plus twice this, e.g. 16 + 8 = 24
// pixels.
constexpr int kCellMargin = 4;

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// Gives the object-name prefix of the page's widgets; any value other than Time or Server gets the
// Event log's name.
const char* PageName(LogTable table) {
  switch (table) {
    case LogTable::Time:
      return "History";
    case LogTable::Server:
      return "ServerLog";
    case LogTable::Event:
      break;
  }
  return "EventLog";
}

}  // namespace

TLogPage::TLogPage(QWidget* parent, ListPageContext context, int page, LogTable table)
    : QWidget(parent), context_(std::move(context)), page_(page) {
  const QString name = QString::fromLatin1(PageName(table));
  setObjectName(name + QStringLiteral("Page"));
  model_ = new LogTableModel(context_.db, table, this);

  auto_ = new QCheckBox(this);
  auto_->setObjectName(name + QStringLiteral("AutoUpdate"));
  auto_->setChecked(true);  // at every start; not stored
  fromLabel_ = new QLabel(this);
  toLabel_ = new QLabel(this);
  from_ = new QDateEdit(this);
  to_ = new QDateEdit(this);
  from_->setObjectName(name + QStringLiteral("From"));
  to_->setObjectName(name + QStringLiteral("To"));
  for (QDateEdit* box : {from_, to_}) box->setCalendarPopup(true);
  deleteAll_ = ListIconButton(this, kImageDeleteAll, "DeleteAllRecords");
  export_ = ListIconButton(this, kImageExport, "ExportRecords");

  grid_ = new QTableView(this);
  grid_->setObjectName(name + QStringLiteral("Grid"));
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setWordWrap(false);
  grid_->verticalHeader()->hide();
  grid_->horizontalHeader()->setStretchLastSection(true);
  grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // One text line with the cell margins, and titles placed as on the list pages.
  grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 2 * kCellMargin);
  grid_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  // Only the interval is set here; the timer starts in Shown, or when the box is checked on a
  // bound, visible page.
  timer_ = new QTimer(this);
  timer_->setInterval(kUpdateMs);

  // Two lines: the check box's text is long in some languages, and on one line with the
  // dates the layout would cut it.
  auto* line = new QHBoxLayout;
  line->addWidget(auto_);
  line->addStretch(1);
  line->addWidget(deleteAll_);
  line->addWidget(export_);
  auto* dates = new QHBoxLayout;
  dates->addWidget(fromLabel_);
  dates->addWidget(from_);
  dates->addSpacing(12);
  dates->addWidget(toLabel_);
  dates->addWidget(to_);
  dates->addStretch(1);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->addLayout(line);
  v->addLayout(dates);
  if (table == LogTable::Time) {
    // The chart over the grid; the person chooses how to share the height.
    chart_ = new THistoryChart(context_.db, this);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->setObjectName(QStringLiteral("HistorySplitter"));
    split->setChildrenCollapsible(false);
    split->addWidget(chart_);
    split->addWidget(grid_);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    v->addWidget(split, 1);
    connect(chart_, &THistoryChart::ReadFailed, this,
            [this](const QString& text) { ShowDatabaseError(this, text); });
  } else {
    v->addWidget(grid_, 1);
  }
  // Only the Event log has the text box under the grid; on the other pages event_ stays null and
  // CurrentChanged returns at once.
  if (table == LogTable::Event) {
    event_ = new QPlainTextEdit(this);
    event_->setObjectName(QStringLiteral("EventText"));
    event_->setReadOnly(true);
    event_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    event_->setMaximumHeight(80);
    v->addWidget(event_);
  }

  // Runs before the dateChanged connections and, while unbound, ApplyRange returns at once, so
  // building the page reads nothing from the database.
  DefaultRange();
  connect(from_, &QDateEdit::dateChanged, this, [this] { ApplyRange(); });
  connect(to_, &QDateEdit::dateChanged, this, [this] { ApplyRange(); });
  // Unchecking stops polling at once; checking restarts it only on a bound page that is visible,
  // so hidden pages do not start polling here.
  connect(auto_, &QCheckBox::toggled, this, [this](bool on) {
    if (!on) {
      timer_->stop();
    } else if (isVisible() && bound_) {
      timer_->start();
    }
  });
  connect(timer_, &QTimer::timeout, this, &TLogPage::CheckForNew);
  connect(model_, &LogTableModel::ReadFailed, this,
          [this](const QString& text) { ShowDatabaseError(this, text); });
  connect(deleteAll_, &QToolButton::clicked, this, &TLogPage::DeleteAll);
  connect(export_, &QToolButton::clicked, this, [this] {
    const QString file = ChooseXlsFile(this, context_.db(), true, T(TitleText()));
    // An empty name means the dialog was cancelled.
    if (!file.isEmpty()) ExportTo(file);
  });
  ApplyTexts();
}

// Text index of the page's title, used as the export dialog's title.
int TLogPage::TitleText() const {
  switch (Table()) {
    case LogTable::Time:
      return 37;
    case LogTable::Server:
      return 50;
    case LogTable::Event:
      break;
  }
  return 58;
}

void TLogPage::DefaultRange() {
  const QDate today = QDate::currentDate();
  SetRange(today.addDays(-kDefaultDays), today);
}

void TLogPage::SetRange(const QDate& from, const QDate& to) {
  {
    // Blocked so that setting both boxes does not call ApplyRange twice, the first time with the
    // new start and the old end; one call follows instead.
    const QSignalBlocker a(from_), b(to_);
    from_->setDate(from);
    to_->setDate(to);
  }
  ApplyRange();
}

void TLogPage::ApplyRange() {
  // Unbound pages only remember the dates; the first showing reads the table.
  if (!bound_) return;
  model_->SetRange(from_->date(), to_->date());
  if (chart_ != nullptr) chart_->SetRange(model_->Lower(), model_->Upper());
  ToLast();
}

void TLogPage::ToLast() {
  const int rows = model_->rowCount();
  if (rows == 0) {
    CurrentChanged();
    return;
  }
  // Column 1 is the first visible column (0, the record number, is hidden), so the current cell is
  // a shown one; rows run from the oldest, so the newest is the last.
  const QModelIndex last = model_->index(rows - 1, 1);
  grid_->setCurrentIndex(last);
  grid_->scrollTo(last, QAbstractItemView::PositionAtBottom);
  CurrentChanged();
}

void TLogPage::FitColumns() {
  // Each column as wide as its title or the widest visible text, with the cell margins.
  // The title's width is the header's own measure: the style pads a section more than a
  // cell, and text width + margins alone cuts the title.
  const QFontMetrics fm(grid_->font());
  QHeaderView* header = grid_->horizontalHeader();
  // Only the newest rows are measured, the ones ToLast shows: they all fall in one page the model
  // reads, so sizing does not read the whole range.
  const int rows = std::min(model_->rowCount(), LogTableModel::kPageRows);
  const int first = std::max(0, model_->rowCount() - rows);
  // On the Event log the event text ends at the grid's right edge (the box under the grid
  // shows it in full), so the grid never scrolls sideways there.
  const int client = grid_->viewport()->width();
  int used = 0;
  for (int c = 1; c < model_->columnCount(); ++c) {
    int width = 0;
    for (int r = first; r < model_->rowCount(); ++r) {
      width = std::max(width, fm.horizontalAdvance(model_->Text(r, c)));
    }
    width = std::max(width + 2 * kCellMargin, header->sectionSizeHint(c));
    if (Table() == LogTable::Event) {
      const bool last = c == model_->columnCount() - 1;
      // Example: client 600 and a time column of 150: an event column that wants 900 gets max(600
      // - 150, its title's hint) = 450 and ends at the right edge; earlier columns are capped at
      // the client width.
      width = std::min(width, last ? std::max(client - used, header->sectionSizeHint(c)) : client);
    }
    grid_->setColumnWidth(c, width);
    used += width;
  }
}

void TLogPage::Shown() {
  // Binding waits for the first showing, so pages never opened never query their tables.
  if (!bound_) {
    bound_ = true;
    grid_->setModel(model_);
    grid_->setColumnHidden(0, true);
    connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &TLogPage::CurrentChanged);
    // A large range's exact count adds or removes rows at the oldest end: the grid goes on
    // showing the same records.
    connect(model_, &LogTableModel::CountSettled, this, [this](int added) {
      if (added == 0) return;
      QScrollBar* bar = grid_->verticalScrollBar();
      const int value = bar->value();
      // The layout is redone first so the scroll bar's range already holds the changed row count.
      // The offset is in rows when scrolling per item, in pixels otherwise: e.g. 5 rows added at
      // 24 pixels move the bar by 120, keeping the same records in view.
      grid_->doItemsLayout();
      const bool perItem = grid_->verticalScrollMode() == QAbstractItemView::ScrollPerItem;
      bar->setValue(value + added * (perItem ? 1 : grid_->verticalHeader()->defaultSectionSize()));
    });
    // Seeds lastSeen_ before the first read, so a later tick refreshes only when a newer record
    // was logged since.
    ReadLastTime(lastSeen_);
    ApplyRange();
    FitColumns();
  }
  // Runs on every showing, not only the first.
  if (auto_->isChecked()) timer_->start();
}

void TLogPage::Hidden() {
  timer_->stop();
}

void TLogPage::CheckForNew() {
  if (!bound_) return;
  double last = lastSeen_;
  // A failed read leaves lastSeen_ as it was, so the next tick tries again.
  if (!ReadLastTime(last) || last == lastSeen_) return;
  lastSeen_ = last;
  model_->Refresh();
  if (chart_ != nullptr) chart_->Refresh();
  ToLast();
}

bool TLogPage::ReadLastTime(double& value) {
  try {
    // Any exception from the database becomes the error box and a false result, so Shown and the
    // timer tick carry on.
    value = context_.db().ReadFloat(LogTableModel::LastTimeKey(Table()), 0);
    return true;
  } catch (const std::exception& e) {
    ShowDatabaseError(this, DatabaseErrorText(e));
    return false;
  }
}

void TLogPage::CurrentChanged() {
  if (event_ == nullptr) return;
  const QModelIndex current = grid_->currentIndex();
  // The last column is the event text; with no current row the box is emptied.
  event_->setPlainText(current.isValid() ? model_->Text(current.row(), model_->columnCount() - 1)
                                         : QString());
}

void TLogPage::DeleteAll() {
  QMessageBox box(QMessageBox::Question, window()->windowTitle(), T(3),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setObjectName(QStringLiteral("DeleteAllQuestion"));
  // No is the default, so a bare Enter deletes nothing.
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;
  // Binds the page first: before binding the model has not taken the page's dates, so the deletion
  // would not cover the shown range.
  Shown();
  // Painting is held off while the model is reset; on failure the model is read again so the grid
  // matches what is still stored, and the error box comes only after painting resumes.
  grid_->setUpdatesEnabled(false);
  QString error;
  try {
    model_->DeleteRange();
  } catch (const std::exception& e) {
    error = DatabaseErrorText(e);
    model_->Refresh();
  }
  grid_->setUpdatesEnabled(true);
  if (chart_ != nullptr) chart_->Refresh();
  ToLast();
  if (!error.isEmpty()) ShowDatabaseError(this, error);
}

void TLogPage::ExportTo(const QString& file) {
  Shown();
  try {
    // Reads the records through the grid, which Shown has bound to the model.
    ExportGridToXls(file, *grid_);
  } catch (const std::exception& e) {
    // Opened without blocking and deleted when closed.
    auto* box = new QMessageBox(QMessageBox::Critical, window()->windowTitle(),
                                DatabaseErrorText(e), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("LogErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  }
}

void TLogPage::ApplyTexts() {
  auto_->setText(T(104));
  fromLabel_->setText(T(39) + QLatin1Char(':'));
  toLabel_->setText(T(40) + QLatin1Char(':'));
  deleteAll_->setToolTip(T(41));
  export_->setToolTip(T(42));
  if (chart_ != nullptr) chart_->ApplyTexts();
  const QLocale locale;
  for (QDateEdit* box : {from_, to_})
    box->setDisplayFormat(locale.dateFormat(QLocale::ShortFormat));
  if (bound_) {
    // Emitted on the model so the grid fetches every title again in the new language.
    emit model_->headerDataChanged(Qt::Horizontal, 0, model_->columnCount() - 1);
    // The titles of another language have their own widths: no title is cut.
    FitColumns();
    grid_->viewport()->update();
  }
}

// indexes_ holds the window's page number of each page, in the same order as pages_.
TLogPages::TLogPages(QWidget* parent, const ListPageContext& context, int historyPage,
                     int serverPage, int eventPage)
    : pages_{new TLogPage(parent, context, historyPage, LogTable::Time),
             new TLogPage(parent, context, serverPage, LogTable::Server),
             new TLogPage(parent, context, eventPage, LogTable::Event)},
      indexes_{historyPage, serverPage, eventPage} {}

TLogPage* TLogPages::Page(int page) const {
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (indexes_[i] == page) return pages_[i];
  }
  // Null when no log page has that number.
  return nullptr;
}

void TLogPages::ApplyTexts() {
  for (TLogPage* p : pages_) p->ApplyTexts();
}

void TLogPages::Reopened() {
  // Only resets the dates; bound pages read them at once through ApplyRange, unbound ones on their
  // first showing.
  for (TLogPage* p : pages_) p->DefaultRange();
}

void TLogPages::PageShown(int page) {
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    // Every other page is hidden, which stops its timer, so pages out of view stop polling.
    if (indexes_[i] == page) {
      pages_[i]->Shown();
    } else {
      pages_[i]->Hidden();
    }
  }
}

}  // namespace sdr::config
