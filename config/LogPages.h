#pragma once
// The three log pages of the configuration window (History, Server log, Event log): a date
// range of local days, a grid over the log table for that range (on the History page under
// a chart of the same range), a check box that follows
// the service's new records (one setting read per second while the page is shown), and
// buttons that delete or export the shown range.

#include <QDate>
#include <QWidget>
#include <array>

#include "config/LogTableModel.h"
#include "config/ServerListPages.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QSplitter;
class QTableView;
class QTimer;
class QToolButton;

namespace sdr::config {

class THistoryChart;

class TLogPage : public QWidget {
  Q_OBJECT

 public:
  TLogPage(QWidget* parent, ListPageContext context, int page, LogTable table);

  LogTable Table() const { return model_->Table(); }
  LogTableModel* Model() const { return model_; }
  QTableView* Grid() const { return grid_; }
  QCheckBox* AutoUpdate() const { return auto_; }
  QDateEdit* FromBox() const { return from_; }
  QDateEdit* ToBox() const { return to_; }
  QToolButton* DeleteAllButton() const { return deleteAll_; }
  QToolButton* ExportButton() const { return export_; }
  QPlainTextEdit* EventText() const { return event_; }
  // The History page's chart above its grid; null on the other pages.
  THistoryChart* Chart() const { return chart_; }
  QTimer* UpdateTimer() const { return timer_; }

  // The range of the last 30 days and today, as at start.
  void DefaultRange();
  void SetRange(const QDate& from, const QDate& to);
  // Showing: binds the grid the first time and moves to the newest record; starts the timer
  // when the box is checked. Hidden: stops it.
  void Shown();
  void Hidden();
  // One tick of the update timer.
  void CheckForNew();
  // Asks, then deletes the records of the range.
  void DeleteAll();
  // Export to `file`; errors end in an error box.
  void ExportTo(const QString& file);
  void ApplyTexts();

 private:
  void ApplyRange();
  void ToLast();
  void FitColumns();
  void CurrentChanged();
  // The page's last-log-time setting; false (and the error box) when it cannot be read.
  bool ReadLastTime(double& value);
  int TitleText() const;

  ListPageContext context_;
  int page_;
  bool bound_ = false;
  double lastSeen_ = 0;
  LogTableModel* model_;
  QCheckBox* auto_;
  QLabel* fromLabel_;
  QLabel* toLabel_;
  QDateEdit* from_;
  QDateEdit* to_;
  QToolButton* deleteAll_;
  QToolButton* export_;
  QTableView* grid_;
  QPlainTextEdit* event_ = nullptr;
  THistoryChart* chart_ = nullptr;
  QTimer* timer_;
};

// The three pages, as the window holds them.
class TLogPages {
 public:
  TLogPages(QWidget* parent, const ListPageContext& context, int historyPage, int serverPage,
            int eventPage);
  TLogPage* Page(int page) const;
  void ApplyTexts();
  // The page change of the window: `page` is shown, the others hidden.
  void PageShown(int page);
  // After the database was closed and opened again: the default ranges, read anew.
  void Reopened();
  const std::array<TLogPage*, 3>& All() const { return pages_; }

 private:
  std::array<TLogPage*, 3> pages_;
  std::array<int, 3> indexes_;
};

}  // namespace sdr::config
