#pragma once
// The Database page: "Optimize database" compacts the file, "Repair database" checks and
// rebuilds it. Both run on a closed database with the service stopped, and start the
// service again when it was running before.

#include <QWidget>
#include <chrono>
#include <functional>

class QPushButton;

namespace sdr::config {

struct DatabasePageContext {
  // The window's database: closed before the file is replaced, opened again after.
  std::function<void()> closeDatabase;
  std::function<void()> openDatabase;
  // How long a stopping service may take before the operation gives up.
  std::chrono::milliseconds stopWait{3000};
};

class TDatabasePage : public QWidget {
  Q_OBJECT

 public:
  TDatabasePage(QWidget* parent, DatabasePageContext context);
  QPushButton* OptimizeButton() const { return optimize_; }
  QPushButton* RepairButton() const { return repair_; }
  void ApplyTexts();

  enum class Operation { Optimize, Repair };
  // The whole operation; errors end in error boxes.
  void Run(Operation operation);

 private:
  void ErrorBox(const QString& text, const QString& title, const char* name);

  DatabasePageContext context_;
  QPushButton* optimize_;
  QPushButton* repair_;
};

}  // namespace sdr::config
