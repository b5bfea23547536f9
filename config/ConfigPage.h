#pragma once
// One page of the configuration window: its title and description above what the page
// shows, and the texts it takes from the language tables. The pages holding settings bind
// their controls to their keys through the window's TSettingsBinder.

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "config/EntryRefusal.h"
#include "lang/LangExtra.h"

class QLabel;
class QVBoxLayout;

namespace sdr::config {

class TSettingsBinder;

// What every page may ask of the window.
struct PageContext {
  TSettingsBinder* binder = nullptr;
  // An error box (error icon, the window's caption) named for the tests.
  std::function<void(const QString& text, const char* name)> errorBox;
  // A balloon pointing below the middle of `at`, closed after a while.
  std::function<void(QWidget* at, const QString& title, const QString& text, int icon)> balloon;
  std::function<void()> closeBalloon;
};

class TConfigPage : public QWidget {
  Q_OBJECT

 public:
  // title: the string index of the page's title, -1 for "Sundrel"; description likewise.
  TConfigPage(QWidget* parent, int page, int title, int description, PageContext context);

  int Index() const { return page_; }
  QVBoxLayout* Content() const { return content_; }
  // The texts in the current language.
  virtual void ApplyTexts();
  // The page became the one shown, or another page did.
  virtual void Shown() {}
  virtual void Hidden() {}

  // A text of the tables (or one of LangExtra) set on a label or button by ApplyTexts.
  void AddText(QObject* target, int index, bool colon = false);
  void AddText(QObject* target, lang::ExtraText text, bool colon = false);
  QLabel* Caption(QWidget* parent, int index, bool colon = true);
  QLabel* Caption(QWidget* parent, lang::ExtraText text, bool colon = true);

 protected:
  TSettingsBinder& Binder() const { return *context_.binder; }
  bool OnPage() const;
  const PageContext& Context() const { return context_; }

 private:
  struct Text {
    QObject* target;
    int index;  // table index, or -1 for an extra text
    lang::ExtraText extra;
    bool colon;
  };

  int page_;
  PageContext context_;
  QVBoxLayout* content_;
  std::vector<Text> texts_;
};

// Helpers the pages share (ExtraText: EntryRefusal.h).
QString TableText(int index);
void SetBold(QWidget* widget);
void SetColor(QWidget* widget, const QColor& color);

}  // namespace sdr::config
