/*
 * Holds the base of every settings page and the small helpers the pages share. The constructor
 * builds the page's title and description labels. Like any later caption or check box, their text
 * is only recorded in texts_ with its table index or extra-text id; the labels stay blank until
 * ApplyTexts runs. ApplyTexts can run again after a language change and rewrites every recorded
 * target. OnPage is how the pages' own handlers ask the window's binder whether the page is live.
 */
#include "config/ConfigPage.h"

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>

#include "config/SettingsBinder.h"
#include "lang/LangUnit.h"

namespace sdr::config {

QString TableText(int index) {
  return QString::fromStdString(lang::LangText(index));
}

void SetBold(QWidget* widget) {
  QFont f = widget->font();
  f.setBold(true);
  widget->setFont(f);
}

void SetColor(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, color);
  widget->setPalette(p);
}

TConfigPage::TConfigPage(QWidget* parent, int page, int title, int description, PageContext context)
    : QWidget(parent), page_(page), context_(std::move(context)) {
  setObjectName(QStringLiteral("Page%1").arg(page));
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(14, 10, 14, 10);
  content_->setSpacing(8);
  auto* titleLabel = new QLabel(this);
  titleLabel->setObjectName(QStringLiteral("Title%1").arg(page));
  QFont f = titleLabel->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.25);
  titleLabel->setFont(f);
  titleLabel->setWordWrap(true);
  // A negative title index keeps the fixed program name, which ApplyTexts never replaces.
  if (title < 0) {
    titleLabel->setText(QStringLiteral("Sundrel"));
  } else {
    AddText(titleLabel, title);
  }
  auto* descriptionLabel = new QLabel(this);
  descriptionLabel->setObjectName(QStringLiteral("Description%1").arg(page));
  descriptionLabel->setWordWrap(true);
  descriptionLabel->setTextFormat(Qt::PlainText);
  AddText(descriptionLabel, description);
  content_->addWidget(titleLabel);
  content_->addWidget(descriptionLabel);
  content_->addSpacing(6);
}

// Without a binder this is false, so a page's change handlers store nothing.
bool TConfigPage::OnPage() const {
  return context_.binder != nullptr && context_.binder->OnPage(page_);
}

void TConfigPage::AddText(QObject* target, int index, bool colon) {
  // An empty ExtraText is stored beside the index; ApplyTexts reads it only when the index is
  // negative.
  texts_.push_back({target, index, lang::ExtraText{}, colon});
}

void TConfigPage::AddText(QObject* target, lang::ExtraText text, bool colon) {
  // Index -1 marks the entry as an extra text for ApplyTexts.
  texts_.push_back({target, -1, text, colon});
}

QLabel* TConfigPage::Caption(QWidget* parent, int index, bool colon) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  AddText(label, index, colon);
  return label;
}

QLabel* TConfigPage::Caption(QWidget* parent, lang::ExtraText text, bool colon) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  AddText(label, text, colon);
  return label;
}

void TConfigPage::ApplyTexts() {
  for (const Text& text : texts_) {
    // For example, an entry {label, 66, colon} becomes table text 66 followed by ':'.
    QString value = text.index >= 0 ? TableText(text.index) : ExtraText(text.extra);
    if (text.colon) value += QLatin1Char(':');
    // A target that is neither a label nor a button is passed over without an error.
    if (auto* label = qobject_cast<QLabel*>(text.target)) {
      label->setText(value);
    } else if (auto* button = qobject_cast<QAbstractButton*>(text.target)) {
      button->setText(value);
    }
  }
}

}  // namespace sdr::config
