#pragma once
// TAddServerForm: the dialog that adds a server to the private list or edits one. A
// fixed-size dialog centred on the screen; "OK" is enabled only while the server field
// holds more than blanks; port and stratum cannot leave 1 to 65535 and 1 to 15.

#include <QDialog>

#include "config/ServerListStore.h"

class QLineEdit;
class QPushButton;
class QSpinBox;

namespace sdr::config {

class TAddServerForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAddServerForm(QWidget* parent = nullptr);

  // The four fields; Values() gives the server and country without surrounding blanks.
  void SetValues(const ServerValues& values);
  ServerValues Values() const;

  QLineEdit* ServerEdit() const { return server_; }
  QSpinBox* PortEdit() const { return port_; }
  QSpinBox* StratumEdit() const { return stratum_; }
  QLineEdit* CountryEdit() const { return country_; }
  QPushButton* OkButton() const { return ok_; }

 public slots:
  // OK: the entry is checked as every way into a list checks it; a refusal is said in a
  // box and the dialog stays open.
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLineEdit* server_;
  QSpinBox* port_;
  QSpinBox* stratum_;
  QLineEdit* country_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace sdr::config
