#include "config/SettingsBinder.h"

#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QLocale>
#include <QSpinBox>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "config/WrapCheckBox.h"
#include "ipc/NamedEvent.h"

namespace sdr::config {
namespace {

constexpr int kMaxTextChars = 255;

QString KeyName(const settings::Key& key) {
  return QString::fromLatin1(key.name.data(), static_cast<qsizetype>(key.name.size()));
}

// A number field that reports its steps. Arrow clicks, the Up/Down and Page keys and the
// wheel all step through stepBy, which sets the editor's text with the editor's signals
// blocked: a step is never seen as typing. The wheel steps only a field that has the
// focus, and does not give it: over any other field it scrolls the page, so a page that
// scrolls never changes a value under the pointer.
template <typename Base>
class StepSpin : public Base {
 public:
  explicit StepSpin(QWidget* parent) : Base(parent) { this->setFocusPolicy(Qt::StrongFocus); }
  void SetOnStep(std::function<void()> onStep) { onStep_ = std::move(onStep); }
  void SetBeforeStep(std::function<void()> beforeStep) { beforeStep_ = std::move(beforeStep); }
  void stepBy(int steps) override {
    if (beforeStep_) beforeStep_();
    Base::stepBy(steps);
    if (onStep_) onStep_();
  }

 protected:
  void wheelEvent(QWheelEvent* event) override {
    if (!this->hasFocus()) {
      event->ignore();  // on to the scrolling page
      return;
    }
    Base::wheelEvent(event);
  }

 private:
  std::function<void()> onStep_;
  std::function<void()> beforeStep_;
};

// A number in its shortest C notation, as the store keeps it.
QString FloatText(double value) {
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

}  // namespace

TSettingsBinder::TSettingsBinder(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {}

bool TSettingsBinder::OnPage(int page) const {
  return !loading_ && context_.currentPage() == page;
}

bool TSettingsBinder::HasPage(int page) const {
  return std::any_of(bound_.begin(), bound_.end(),
                     [page](const Bound& bound) { return bound.page == page; });
}

bool TSettingsBinder::Store(const settings::Key& key, const QString& value,
                            const store::SettingSignal& signal) {
  if (key.type == settings::Type::Secret) {
    // Secrets keep their own operation: never stored as a setting.
    Db().SetSocksPassword(value.toStdString());
    shown_[key.name] = value;
    return true;
  }
  // A service that is not running finds the settings when it starts: no report.
  const store::SettingSignal tell =
      signal ? signal : [](settings::Signal event) { ipc::SetSettingEvent(event); };
  const store::SettingWrite written = Db().WriteSetting(key, value.toStdString(), tell);
  if (written.Refused()) {
    if (context_.refused) context_.refused(key, written);
    return false;
  }
  // What a reader now finds (an empty text reads as the default): only a later change by
  // someone else differs from it.
  const auto bound =
      std::find_if(bound_.begin(), bound_.end(), [&key](const Bound& b) { return b.key == &key; });
  shown_[key.name] = bound != bound_.end() ? bound->read() : value;
  if (context_.stored) context_.stored();
  return true;
}

void TSettingsBinder::Bind(const settings::Key& key, int page, std::function<QString()> read,
                           std::function<void(const QString&)> show) {
  bound_.push_back({&key, page, std::move(read), std::move(show)});
}

void TSettingsBinder::Load(bool onlyChanged) {
  // Setting a control fires its change handler: the flag keeps that from writing back.
  loading_ = true;
  const int page = context_.currentPage();
  for (const Bound& bound : bound_) {
    if (onlyChanged && bound.page != page) continue;
    const QString value = bound.read();
    QString& shown = shown_[bound.key->name];
    if (onlyChanged && shown == value) continue;  // the user's typing stays as it is
    bound.show(value);
    shown = value;
  }
  loading_ = false;
}

void TSettingsBinder::LoadKey(const settings::Key& key) {
  const auto bound =
      std::find_if(bound_.begin(), bound_.end(), [&key](const Bound& b) { return b.key == &key; });
  if (bound == bound_.end()) return;
  const QString value = bound->read();
  QString& shown = shown_[key.name];
  if (shown == value) return;
  loading_ = true;
  bound->show(value);
  shown = value;
  loading_ = false;
}

void TSettingsBinder::LoadPage(int page) {
  loading_ = true;
  for (const Bound& bound : bound_) {
    if (bound.page != page) continue;
    const QString value = bound.read();
    bound.show(value);
    shown_[bound.key->name] = value;
  }
  loading_ = false;
}

QCheckBox* TSettingsBinder::BoolControl(QWidget* parent, const settings::Key& key, int page) {
  auto* box = new WrapCheckBox(parent);
  box->setObjectName(KeyName(key));
  connect(box, &QCheckBox::toggled, this, [this, box, &key, page] {
    if (!OnPage(page)) return;
    Store(key, box->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
  });
  Bind(
      key, page,
      [this, &key] { return Db().ReadBool(key) ? QStringLiteral("1") : QStringLiteral("0"); },
      [box](const QString& value) { box->setChecked(value == QStringLiteral("1")); });
  return box;
}

QSpinBox* TSettingsBinder::IntControl(QWidget* parent, const settings::Key& key, int page) {
  auto* spin = new StepSpin<QSpinBox>(parent);
  spin->setObjectName(KeyName(key));
  spin->setRange(static_cast<int>(key.min), static_cast<int>(key.max));
  spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  spin->setMinimumWidth(110);
  spin->setMaximumWidth(160);
  // Every change of the text writes the control's position for the text typed so far:
  // a number below the range is held at its lower end; more than the range cannot be typed.
  auto* edit = spin->findChild<QLineEdit*>();
  connect(edit, &QLineEdit::textChanged, this, [this, spin, &key, page](const QString& text) {
    if (!OnPage(page)) return;
    bool ok = false;
    const qlonglong typed = spin->locale().toLongLong(text.trimmed(), &ok);
    if (!ok) return;
    Store(key, QString::number(std::clamp<qlonglong>(typed, key.min, key.max)));
  });
  // A step (arrows, Up/Down and Page keys, the wheel) writes the new position once; a
  // step at the end of the range changes nothing and writes nothing.
  // A step goes on from the stored value: another program (a --set) may have changed it
  // since the page last looked.
  spin->SetBeforeStep([this, &key, page] {
    if (OnPage(page)) LoadKey(key);
  });
  spin->SetOnStep([this, spin, &key, page] {
    if (!OnPage(page)) return;
    const QString value = QString::number(spin->value());
    if (Shown(key) != value) Store(key, value);
  });
  Bind(
      key, page,
      [this, &key] {
        return QString::number(std::clamp<std::int64_t>(Db().ReadInteger(key), key.min, key.max));
      },
      [spin](const QString& value) { spin->setValue(value.toInt()); });
  return spin;
}

QDoubleSpinBox* TSettingsBinder::FloatControl(QWidget* parent, const settings::Key& key, int page,
                                              int decimals) {
  auto* spin = new StepSpin<QDoubleSpinBox>(parent);
  spin->setObjectName(KeyName(key));
  spin->setDecimals(decimals);
  spin->setRange(static_cast<double>(key.min), static_cast<double>(key.max));
  spin->setSingleStep(0.1);
  spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  spin->setMinimumWidth(110);
  spin->setMaximumWidth(160);
  // As the whole numbers: every typed text that reads as a number writes it (held in the
  // range), every step writes the new position once.
  auto* edit = spin->findChild<QLineEdit*>();
  connect(edit, &QLineEdit::textChanged, this, [this, spin, &key, page](const QString& text) {
    if (!OnPage(page)) return;
    bool ok = false;
    const double typed = spin->locale().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(typed)) return;
    const double held =
        std::clamp(typed, static_cast<double>(key.min), static_cast<double>(key.max));
    Store(key, FloatText(held));
  });
  spin->SetBeforeStep([this, &key, page] {
    if (OnPage(page)) LoadKey(key);
  });
  spin->SetOnStep([this, spin, &key, page] {
    if (!OnPage(page)) return;
    const QString value = FloatText(spin->value());
    if (Shown(key) != value) Store(key, value);
  });
  Bind(
      key, page,
      [this, &key] {
        return FloatText(std::clamp(Db().ReadFloat(key), static_cast<double>(key.min),
                                    static_cast<double>(key.max)));
      },
      [spin](const QString& value) { spin->setValue(value.toDouble()); });
  return spin;
}

QLineEdit* TSettingsBinder::TextControl(QWidget* parent, const settings::Key& key, int page) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(KeyName(key));
  edit->setMaxLength(kMaxTextChars);
  connect(edit, &QLineEdit::textChanged, this, [this, edit, &key, page] {
    if (!OnPage(page)) return;
    Store(key, edit->text());
  });
  Bind(
      key, page,
      [this, &key] {
        return QString::fromStdString(key.type == settings::Type::Secret ? Db().ReadSocksPassword()
                                                                         : Db().ReadString(key));
      },
      [edit](const QString& value) { edit->setText(value); });
  return edit;
}

}  // namespace sdr::config
