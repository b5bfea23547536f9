/*
 * Builds the own NTP server page: an enable check box, an IPv4/IPv6 pair of radio buttons, an
 * editable bind-address drop-down, port and stratum, the rate-limit group with a hint, and finally
 * the firewall box supplied by the caller. Controls are filled through Binder().Bind readers and
 * showers, and user edits go back through Binder().Store only when OnPage() holds. The radio pair
 * stands for two setting keys. Its reader folds them into one value, and VersionClicked writes
 * both back and raises one setting event. The drop-down asks BindAddresses for its list each time
 * it opens, so the list follows whichever IP version is checked at that moment.
 */
#include "config/OwnServerPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "config/IPUtils.h"
#include "config/SettingsBinder.h"
#include "ipc/NamedEvent.h"
#include "lang/LangExtra.h"

namespace sdr::config {
namespace {

namespace keys = settings::keys;
constexpr int kMaxTextChars = 255;

// The "Bind to" drop-down: its list is rebuilt from the local addresses each time it opens.
class BindComboBox : public QComboBox {
 public:
  BindComboBox(QWidget* parent, std::function<QStringList()> list)
      : QComboBox(parent), list_(std::move(list)) {}

  // The current text is saved first because clear() empties the edit line.
  void showPopup() override {
    const QString text = currentText();
    // With signals blocked, clearing and refilling the list never emits editTextChanged, so no
    // empty or interim text reaches the OwnNtpServerBind setting.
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

TOwnServerPage::TOwnServerPage(QWidget* parent, int page, PageContext context,
                               const std::function<void(QWidget*, QVBoxLayout*)>& firewallBox)
    : TConfigPage(parent, page, 80, 81, std::move(context)) {
  QVBoxLayout* v = Content();
  TSettingsBinder& binder = Binder();
  QCheckBox* use = binder.BoolControl(this, keys::UseNtpServer, page);
  AddText(use, 82);
  v->addWidget(use);
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  auto* versions = new QWidget(this);
  auto* h = new QHBoxLayout(versions);
  h->setContentsMargins(0, 0, 0, 0);
  ipv4_ = new QRadioButton(QStringLiteral("IPv4"), versions);
  ipv4_->setObjectName(QStringLiteral("OwnNtpUseIPv4"));
  ipv6_ = new QRadioButton(QStringLiteral("IPv6"), versions);
  ipv6_->setObjectName(QStringLiteral("OwnNtpUseIPv6"));
  h->addWidget(ipv4_);
  h->addWidget(ipv6_);
  h->addStretch(1);
  connect(ipv4_, &QRadioButton::clicked, this, &TOwnServerPage::VersionClicked);
  connect(ipv6_, &QRadioButton::clicked, this, &TOwnServerPage::VersionClicked);
  // The two keys are shown by one pair of buttons: IPv6 only when it alone is on.
  binder.Bind(
      keys::OwnNtpUseIPv6, page,
      [this] {
        store::TSdrDataBase& db = Binder().Db();
        const bool v6 = db.ReadBool(keys::OwnNtpUseIPv6) && !db.ReadBool(keys::OwnNtpUseIPv4);
        return v6 ? QStringLiteral("1") : QStringLiteral("0");
      },
      [this](const QString& value) {
        (value == QStringLiteral("1") ? ipv6_ : ipv4_)->setChecked(true);
      });
  form->addRow(Caption(this, 124), versions);
  // The list callback runs at popup time, so it reads the radio state as it is then.
  bind_ = new BindComboBox(this, [this] { return BindAddresses(); });
  bind_->setObjectName(QStringLiteral("OwnNtpServerBind"));
  bind_->setEditable(true);
  // NoInsert keeps typed addresses out of the list; the text is stored, and the list is rebuilt on
  // each popup anyway.
  bind_->setInsertPolicy(QComboBox::NoInsert);
  bind_->lineEdit()->setMaxLength(kMaxTextChars);
  bind_->setMinimumContentsLength(28);
  // The single starting item only fills the box until the binder shows the stored value.
  bind_->addItem(QStringLiteral("0.0.0.0"));
  bind_->setCurrentIndex(0);
  // Any text is stored as typed; the service reports an address it cannot bind.
  connect(bind_, &QComboBox::editTextChanged, this, [this](const QString& text) {
    // Changes while OnPage() is false, such as the binder's own setEditText, are not stored back.
    if (!OnPage()) return;
    Binder().Store(keys::OwnNtpServerBind, text);
  });
  binder.Bind(
      keys::OwnNtpServerBind, page,
      [this] { return QString::fromStdString(Binder().Db().ReadString(keys::OwnNtpServerBind)); },
      [this](const QString& value) { bind_->setEditText(value); });
  form->addRow(Caption(this, 83), bind_);
  form->addRow(Caption(this, 31), binder.IntControl(this, keys::OwnNtpServerPort, page));
  form->addRow(Caption(this, 32), binder.IntControl(this, keys::OwnNtpStratum, page));
  v->addLayout(form);
  // The limit per client address, as chronyd's `ratelimit`.
  QCheckBox* limit = binder.BoolControl(this, keys::OwnNtpRateLimit, page);
  AddText(limit, lang::ExtraText::RateLimitLabel);
  v->addWidget(limit);
  auto* limits = new QFormLayout;
  limits->setRowWrapPolicy(QFormLayout::WrapLongRows);
  limits->addRow(Caption(this, lang::ExtraText::RateIntervalLabel),
                 binder.IntControl(this, keys::OwnNtpRateInterval, page));
  limits->addRow(Caption(this, lang::ExtraText::RateBurstLabel),
                 binder.IntControl(this, keys::OwnNtpRateBurst, page));
  limits->addRow(Caption(this, lang::ExtraText::RateLeakLabel),
                 binder.IntControl(this, keys::OwnNtpRateLeak, page));
  auto* hint = Caption(this, lang::ExtraText::RateLimitHint, false);
  hint->setObjectName(QStringLiteral("RateLimitHint"));
  hint->setWordWrap(true);
  SetColor(hint, Qt::darkGray);
  limits->addRow(hint);
  v->addLayout(limits);
  // The firewall check box is added last, below the rate-limit group.
  firewallBox(this, v);
}

void TOwnServerPage::VersionClicked() {
  if (!OnPage()) return;
  // Both keys, one event: set once when either changed.
  settings::Signal event = settings::Signal::None;
  const store::SettingSignal collect = [&event](settings::Signal s) { event = s; };
  // Both keys follow the radio state. Clicking IPv6, for example, stores UseIPv4 "0" and UseIPv6
  // "1".
  Binder().Store(keys::OwnNtpUseIPv4,
                 ipv4_->isChecked() ? QStringLiteral("1") : QStringLiteral("0"), collect);
  Binder().Store(keys::OwnNtpUseIPv6,
                 ipv6_->isChecked() ? QStringLiteral("1") : QStringLiteral("0"), collect);
  ipc::SetSettingEvent(event);
}

QStringList TOwnServerPage::BindAddresses() const {
  const bool v6 = ipv6_->isChecked();
  QStringList list;
  // The addresses of the local interfaces for the checked version are passed through BindList, and
  // its result is converted to the drop-down's strings.
  for (const std::string& address : BindList(v6, InterfaceAddresses(v6))) {
    list << QString::fromStdString(address);
  }
  return list;
}

}  // namespace sdr::config
