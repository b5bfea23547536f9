/*
 * Builds the About page: a grid with the homepage link, the version and a version-check button,
 * then a bold heading over three links, each with a line of text. Most clicks call a function from
 * the Actions the creator passes in. The second part link only shows a balloon through the page
 * context.
 */
#include "config/AboutPage.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Version.h"
#include "lang/LangUnit.h"

namespace sdr::config {
namespace {

// The maker's homepage; the languages other than English have their own paths.
constexpr const char* kHomepage = "https://www.sundrel.example";
constexpr const char* kHomepageText = "www.sundrel.example";

// A clickable label drawn as a link (bold, blue, underlined under the mouse).
class LinkLabel : public QLabel {
 public:
  explicit LinkLabel(QWidget* parent, std::function<void()> onClick)
      : QLabel(parent), onClick_(std::move(onClick)) {
    SetBold(this);
    SetColor(this, Qt::blue);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Runs the callback on each mouse release, after QLabel's own handling.
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (onClick_) onClick_();
  }
  // The underline is set on a copy of the current font, so the bold from the constructor stays.
  // leaveEvent removes the underline the same way.
  void enterEvent(QEnterEvent* event) override {
    QLabel::enterEvent(event);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
  }
  void leaveEvent(QEvent* event) override {
    QLabel::leaveEvent(event);
    QFont f = font();
    f.setUnderline(false);
    setFont(f);
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace

TAboutPage::TAboutPage(QWidget* parent, int page, PageContext context, Actions actions)
    : TConfigPage(parent, page, -1, 0, std::move(context)), actions_(std::move(actions)) {
  QVBoxLayout* v = Content();
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->addWidget(Caption(this, 1), 0, 0);
  homepage_ = new LinkLabel(this, [this] {
    // Languages 1 to 9 pick a path at index n - 1, and the first path is empty. Language 2 appends
    // "/de/" to kHomepage; any other number opens the bare homepage. The language is read on each
    // click, so the current one counts.
    static const char* const paths[] = {"",     "/de/", "/es/",    "/fr/", "/it/",
                                        "/ru/", "/ja/", "/zh-cn/", "/ko/"};
    const int n = lang::CurrentLanguage();
    actions_.openUrl(QUrl(QString::fromLatin1(kHomepage) +
                          QString::fromLatin1(n >= 1 && n <= 9 ? paths[n - 1] : "")));
  });
  homepage_->setObjectName(QStringLiteral("Homepage"));
  homepage_->setText(QString::fromLatin1(kHomepageText));
  grid->addWidget(homepage_, 0, 1);
  grid->addWidget(Caption(this, 4), 1, 0);
  version_ = new QLabel(this);
  version_->setObjectName(QStringLiteral("Version"));
  // Selectable so the version text can be copied.
  version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  version_->setText(QStringLiteral(SDR_VERSION));
  grid->addWidget(version_, 1, 1);
  auto* checkVersion = new QPushButton(this);
  checkVersion->setObjectName(QStringLiteral("CheckVersion"));
  connect(checkVersion, &QPushButton::clicked, this, [this] { actions_.checkVersion(); });
  AddText(checkVersion, 5);
  grid->addWidget(checkVersion, 2, 1, Qt::AlignLeft);
  // Only the value column grows, so the captions keep their width.
  grid->setColumnStretch(1, 1);
  v->addLayout(grid);
  v->addSpacing(10);

  auto* parts = Caption(this, 115);
  SetBold(parts);
  v->addWidget(parts);
  // Each pair holds the text index of a link and of the line below it. i is captured by value, so
  // each link passes its own position to PartLinkClicked.
  const std::array<std::pair<int, int>, 3> links = {{{116, 117}, {118, 119}, {121, 122}}};
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto* link = new LinkLabel(this, [this, i] { PartLinkClicked(i); });
    // Kept so that PartLinkClicked can anchor its balloon to the second link.
    partLinks_[i] = link;
    link->setObjectName(QStringLiteral("PartLink%1").arg(i + 1));
    AddText(link, links[i].first);
    v->addWidget(link, 0, Qt::AlignLeft);
    auto* text = Caption(this, links[i].second, false);
    text->setContentsMargins(16, 0, 0, 4);
    v->addWidget(text);
  }
}

// part is the link's position in the constructor loop. Position 0 starts the program and shows any
// returned error text in a box. Position 1 shows text 120 in a balloon at that link. Any other
// position calls showService.
void TAboutPage::PartLinkClicked(std::size_t part) {
  switch (part) {
    case 0: {
      const QString error = actions_.startControl();
      if (!error.isEmpty()) Context().errorBox(error, "StartProgramErrorBox");
      break;
    }
    case 1: {
      QLabel* link = partLinks_[1];
      Context().balloon(link, link->text(), TableText(120), 0);
      break;
    }
    default:
      actions_.showService();
      break;
  }
}

}  // namespace sdr::config
