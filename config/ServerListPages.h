#pragma once
// The three server-list pages of the configuration window: the NTP server list (the
// servers the service tries, in IDX order, filled from the common or private catalogue),
// the common list and the private list. The window builds the frame of each page (title,
// description) and hands the pages their database, the write rule and the hooks.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/ServerListStore.h"

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::config {

class TServerGrid;
class ServerTableModel;

struct ListPageContext {
  std::function<store::TSdrDataBase&()> db;
  // The write rule: true while page `page` is the one shown.
  std::function<bool(int page)> onPage;
  // Replaces the "Update list" dialog of the common list when set (tests of the page).
  std::function<void()> updateList;
};

// Shared by the three pages: the grid, bound on first showing, and the boxes.
class TListPageBase : public QWidget {
  Q_OBJECT

 public:
  TListPageBase(QWidget* parent, ListPageContext context, int page, ServerTable table,
                int iconCount);
  TServerGrid* Grid() const { return grid_; }
  ServerTableModel* Model() const { return model_; }
  // First showing: binds the grid.
  virtual void Shown();
  virtual void ApplyTexts();

 protected:
  store::TSdrDataBase& Db() const { return context_.db(); }
  bool OnPage() const { return context_.onPage(page_); }
  // Question box (question icon, Yes and No, the window's caption); true for Yes.
  bool Ask(int text, const char* name);
  // Error box (error icon, the window's caption).
  void ErrorBox(const QString& text);
  // Reloads the grid's rows with drawing suspended; `id` becomes the current row if listed,
  // else row `fallbackRow` (clamped).
  void Reload(std::optional<std::int64_t> id, int fallbackRow);
  std::optional<std::int64_t> CurrentId() const;

  ListPageContext context_;
  int page_;
  ServerTable table_;
  TServerGrid* grid_;
  ServerTableModel* model_;
};

class TNtpServerListPage : public TListPageBase {
  Q_OBJECT

 public:
  TNtpServerListPage(QWidget* parent, ListPageContext context, int page);
  void Shown() override;
  void ApplyTexts() override;

  QComboBox* ListBox() const { return list_; }
  QComboBox* StratumBox() const { return stratum_; }
  QComboBox* CountryBox() const { return country_; }
  QComboBox* ServerBox() const { return server_; }
  QPushButton* AddButton() const { return add_; }

  // Catalogue selection (list or stratum changed, and once at creation).
  void CatalogueSelection();
  // "Add": the current catalogue server into the NTP server list above the selected row.
  void AddServer();
  // The actions of the grid's icons on row `row` (delete asks first).
  void IconClicked(int row, int icon);

 private:
  ServerTable Catalogue() const;
  void CountryChanged();
  void ServerChanged(bool moveSelection);
  void Move(int row, int other);

  QLabel* listLabel_;
  QLabel* stratumLabel_;
  QLabel* countryLabel_;
  QLabel* serverLabel_;
  QComboBox* list_;
  QComboBox* stratum_;
  QComboBox* country_;
  QComboBox* server_;
  QPushButton* add_;
  std::vector<std::optional<std::string>> countries_;
  std::vector<ServerRecord> servers_;
};

class TCommonListPage : public TListPageBase {
  Q_OBJECT

 public:
  TCommonListPage(QWidget* parent, ListPageContext context, int page);
  void ApplyTexts() override;
  QPushButton* UpdateButton() const { return update_; }
  QLabel* UpdatedDate() const { return date_; }
  // CommonServerTime (seconds since 1970) as a date in the user's long format.
  static QString UpdatedText(std::int64_t seconds);
  void ReadDate();

 private:
  QPushButton* update_;
  QLabel* updatedLabel_;
  QLabel* date_;
};

class TPrivateListPage : public TListPageBase {
  Q_OBJECT

 public:
  TPrivateListPage(QWidget* parent, ListPageContext context, int page);
  void ApplyTexts() override;

  QPushButton* AddButton() const { return add_; }
  QToolButton* DeleteAllButton() const { return deleteAll_; }
  QToolButton* ExportButton() const { return export_; }
  QToolButton* ImportButton() const { return import_; }

  void AddServer();
  void EditRow(int row);
  void DeleteAll();
  void IconClicked(int row, int icon);
  // The work after the file dialogs; errors end in the error box.
  void ExportTo(const QString& file);
  void ImportFrom(const QString& file);

 private:
  QPushButton* add_;
  QToolButton* deleteAll_;
  QToolButton* export_;
  QToolButton* import_;
};

// The three pages, as the window holds them.
class TServerListPages {
 public:
  TServerListPages(QWidget* parent, const ListPageContext& context, int ntpPage, int commonPage,
                   int privatePage);
  // The page widget of a page index; nullptr for other pages.
  TListPageBase* Page(int page) const;
  void ApplyTexts();
  void PageShown(int page);

  TNtpServerListPage* Ntp() const { return ntp_; }
  TCommonListPage* Common() const { return common_; }
  TPrivateListPage* Private() const { return private_; }

 private:
  TNtpServerListPage* ntp_;
  TCommonListPage* common_;
  TPrivateListPage* private_;
  int ntpPage_, commonPage_, privatePage_;
};

}  // namespace sdr::config
