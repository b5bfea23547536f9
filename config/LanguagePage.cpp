/*
 * Fills the page with one radio button per language, labelled with the language's own name and
 * kept in one exclusive group; slot n - 1 of languages_ holds language n.
 */
#include "config/LanguagePage.h"

#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "lang/LangUnit.h"

namespace sdr::config {

TLanguagePage::TLanguagePage(QWidget* parent, int page, PageContext context,
                             std::function<void(int number)> changeLanguage)
    : TConfigPage(parent, page, 56, 57, std::move(context)) {
  auto* group = new QButtonGroup(this);
  for (int n = 1; n <= lang::kLanguageCount; ++n) {
    const std::string_view name = lang::LanguageName(n);
    auto* radio =
        new QRadioButton(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), this);
    radio->setObjectName(QStringLiteral("Language%1").arg(n));
    group->addButton(radio, n);
    languages_[static_cast<std::size_t>(n - 1)] = radio;
    Content()->addWidget(radio);
    // Tied to clicked, not toggled: the setChecked in ShowLanguage does not emit clicked, so
    // showing a language never sets it again.
    connect(radio, &QRadioButton::clicked, this, [changeLanguage, n] { changeLanguage(n); });
  }
}

void TLanguagePage::ShowLanguage(int number) {
  if (number >= 1 && number <= lang::kLanguageCount) {
    languages_[static_cast<std::size_t>(number - 1)]->setChecked(true);
  }
}

}  // namespace sdr::config
