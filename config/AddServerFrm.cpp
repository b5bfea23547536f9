#include "config/AddServerFrm.h"

#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

#include "config/EntryRefusal.h"
#include "gui/Placement.h"
#include "lang/LangUnit.h"
#include "store/SvcSdrDB.h"

namespace sdr::config {
namespace {

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

QLabel* Label(QWidget* parent, int index) {
  return new QLabel(T(index) + QLatin1Char(':'), parent);
}

constexpr int kMaxTypedUnits = static_cast<int>(4 * store::kMaxValueLength);

}  // namespace

TAddServerForm::TAddServerForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("AddServerForm"));
  setWindowTitle(T(30));
  setModal(true);

  server_ = new QLineEdit(this);
  server_->setObjectName(QStringLiteral("Server"));
  // The store counts characters, a line edit UTF-16 units (two for a character beyond the
  // basic plane): the edit only bounds what can be typed or pasted, with room for more
  // than 255 characters of any plane, and OK refuses more than 255 characters with the
  // window's message, as the store would.
  server_->setMaxLength(kMaxTypedUnits);
  server_->setMinimumWidth(260);
  port_ = new QSpinBox(this);
  port_->setObjectName(QStringLiteral("Port"));
  port_->setRange(1, 65535);
  port_->setValue(123);
  port_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  stratum_ = new QSpinBox(this);
  stratum_->setObjectName(QStringLiteral("Stratum"));
  stratum_->setRange(1, 15);
  stratum_->setValue(1);
  stratum_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  country_ = new QLineEdit(this);
  country_->setObjectName(QStringLiteral("Country"));
  country_->setMaxLength(kMaxTypedUnits);

  auto* form = new QFormLayout;
  form->addRow(Label(this, 29), server_);
  form->addRow(Label(this, 31), port_);
  form->addRow(Label(this, 32), stratum_);
  form->addRow(Label(this, 28), country_);

  ok_ = new QPushButton(T(86), this);
  ok_->setObjectName(QStringLiteral("OK"));
  ok_->setDefault(true);
  cancel_ = new QPushButton(T(87), this);
  cancel_->setObjectName(QStringLiteral("Cancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);

  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addSpacing(6);
  v->addLayout(buttons);
  v->setSizeConstraint(QLayout::SetFixedSize);

  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // A server of blanks names no host: OK stays disabled as for an empty field.
  auto update = [this] { ok_->setEnabled(!server_->text().trimmed().isEmpty()); };
  connect(server_, &QLineEdit::textChanged, this, update);
  update();
}

void TAddServerForm::SetValues(const ServerValues& values) {
  server_->setText(QString::fromStdString(values.server));
  port_->setValue(values.port);
  stratum_->setValue(values.stratum);
  country_->setText(QString::fromStdString(values.country));
}

ServerValues TAddServerForm::Values() const {
  // Port and stratum are the positions of their up-down controls.
  return {server_->text().trimmed().toStdString(), port_->value(), stratum_->value(),
          country_->text().trimmed().toStdString()};
}

void TAddServerForm::accept() {
  const ServerValues v = Values();
  if (const auto refusal = store::CheckServerEntry(v.server, v.port, v.stratum, v.country)) {
    QMessageBox box(QMessageBox::Critical, windowTitle(),
                    T(29) + QStringLiteral(" \"") + QString::fromStdString(v.server) +
                        QStringLiteral("\": ") + WindowRefusalText(*refusal),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("AddServerRefusedBox"));
    box.exec();
    return;
  }
  QDialog::accept();
}

void TAddServerForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  gui::CentreOnOwnersScreen(this);
}

}  // namespace sdr::config
