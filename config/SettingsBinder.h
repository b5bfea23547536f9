#pragma once
// How the window's pages hold their settings. Every control is bound once to its key, with
// how to read the stored value and how to show it; the binder shows the stored values
// (all at the start, then on the shown page only those another program changed, so typing
// is never overwritten) and stores what the user changes through the store's setting
// write, which checks the value against the table of keys and tells the service.
//
// Write rule: a change handler stores only while its page is shown and nothing is being
// loaded, so setting a control from the store never writes back.

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "common/SettingsKeys.h"
#include "store/SvcSdrDB.h"

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;
class QWidget;

namespace sdr::config {

class TSettingsBinder : public QObject {
  Q_OBJECT

 public:
  struct Context {
    std::function<store::TSdrDataBase&()> db;
    std::function<int()> currentPage;
    // A value the store refused: the window says so in its language.
    std::function<void(const settings::Key&, const store::SettingWrite&)> refused;
    // A value stored: an earlier refusal no longer stands.
    std::function<void()> stored;
  };
  explicit TSettingsBinder(Context context, QObject* parent = nullptr);

  store::TSdrDataBase& Db() const { return context_.db(); }
  // The write rule.
  bool OnPage(int page) const;
  bool HasPage(int page) const;

  // Stores the value as text ("1"/"0" for booleans, numbers in C notation, texts as they
  // are) through the store's setting write and remembers it as shown; the key's event is set
  // through signal (default: the named event). SocksPassword goes to its own operation.
  // False when the store refused the value.
  bool Store(const settings::Key& key, const QString& value,
             const store::SettingSignal& signal = {});

  void Bind(const settings::Key& key, int page, std::function<QString()> read,
            std::function<void(const QString&)> show);
  // Every bound control; with onlyChanged, those of the shown page whose stored value
  // differs from what they show.
  void Load(bool onlyChanged);
  // Every control of one page, as stored: a page built after the others were loaded.
  void LoadPage(int page);
  // One control from its stored value, when that differs from the value shown.
  void LoadKey(const settings::Key& key);
  bool Loading() const { return loading_; }
  // The stored value the window last showed or wrote.
  QString& Shown(const settings::Key& key) { return shown_[key.name]; }

  // Controls bound to their keys, named after them.
  QCheckBox* BoolControl(QWidget* parent, const settings::Key& key, int page);
  QSpinBox* IntControl(QWidget* parent, const settings::Key& key, int page);
  // Seconds with `decimals` places; steps of a tenth.
  QDoubleSpinBox* FloatControl(QWidget* parent, const settings::Key& key, int page, int decimals);
  QLineEdit* TextControl(QWidget* parent, const settings::Key& key, int page);

 private:
  struct Bound {
    const settings::Key* key;
    int page;
    std::function<QString()> read;
    std::function<void(const QString&)> show;
  };

  Context context_;
  std::vector<Bound> bound_;
  std::map<std::string_view, QString> shown_;
  bool loading_ = false;
};

}  // namespace sdr::config
