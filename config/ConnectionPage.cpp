/*
 * Builds the Connection page's controls in display order. Each one is tied to its settings key and
 * this page through the window's binder, and its caption is recorded for ApplyTexts. The firewall
 * check box comes from the window through the callback. The SOCKS type combo box is bound by hand:
 * a getter reads the stored integer, a setter selects the matching item, and a change handler
 * stores the new index.
 */
#include "config/ConnectionPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "config/SettingsBinder.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;

}  // namespace

TConnectionPage::TConnectionPage(QWidget* parent, int page, PageContext context,
                                 const std::function<void(QWidget*, QVBoxLayout*)>& firewallBox)
    : TConfigPage(parent, page, 64, 65, std::move(context)) {
  QVBoxLayout* v = Content();
  TSettingsBinder& binder = Binder();
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  form->addRow(Caption(this, 66), binder.IntControl(this, keys::ConnectionTimeout, page));
  v->addLayout(form);
  QCheckBox* preferIp4 = binder.BoolControl(this, keys::PreferIP4, page);
  AddText(preferIp4, 123);
  v->addWidget(preferIp4);
  QCheckBox* check = binder.BoolControl(this, keys::CheckForConnection, page);
  AddText(check, 67);
  v->addWidget(check);
  // The window's firewall box sits between the connection check and the SOCKS options.
  firewallBox(this, v);
  QCheckBox* useSocks = binder.BoolControl(this, keys::UseSocks, page);
  AddText(useSocks, 69);
  v->addWidget(useSocks);
  auto* socks = new QFormLayout;
  // The left margin indents the proxy fields under the "use SOCKS" check box.
  socks->setContentsMargins(20, 0, 0, 0);
  socks->setRowWrapPolicy(QFormLayout::WrapLongRows);
  socks->addRow(Caption(this, 29), binder.TextControl(this, keys::SocksServerName, page));
  socks->addRow(Caption(this, 31), binder.IntControl(this, keys::SocksServerPort, page));
  socks->addRow(Caption(this, 70), binder.TextControl(this, keys::SocksUsername, page));
  QLineEdit* secret = binder.TextControl(this, keys::SocksPassword, page);
  // The password is masked in the field, though it is still bound and stored like the other texts.
  secret->setEchoMode(QLineEdit::Password);
  socks->addRow(Caption(this, 71), secret);
  auto* type = new QComboBox(this);
  type->setObjectName(QStringLiteral("SocksType"));
  type->addItems({QStringLiteral("SOCKS Version 5"), QStringLiteral("SOCKS Version 4")});
  // A change is stored only while the binder reports this page as OnPage. An index of -1, which
  // the combo box reports when nothing is selected, is also ignored.
  connect(type, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (!OnPage() || index < 0) return;
    Binder().Store(keys::SocksType, QString::number(index));
  });
  binder.Bind(
      keys::SocksType, page,
      [this] {
        // The item order makes stored 0 version 5 and 1 version 4. Other values are clamped: a
        // stored 7 selects "SOCKS Version 4", and -2 selects "SOCKS Version 5".
        return QString::number(std::clamp(Binder().Db().ReadInteger(keys::SocksType), 0, 1));
      },
      [type](const QString& value) { type->setCurrentIndex(value.toInt()); });
  socks->addRow(Caption(this, 72), type);
  v->addLayout(socks);
}

}  // namespace sdr::config
