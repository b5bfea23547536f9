// The step threshold on the automatic synchronization page, driven as a person drives
// it: arrows clicked, keys pressed, the wheel turned, a number typed. Every change that
// shows a new value stores it once, in the store's shortest form.
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QRadioButton>
#include <QStyle>

#include "ConfigFixture.h"
#include "gui/HeadlessApp.h"
#include "lang/LangExtra.h"

namespace sdr::config::test {
namespace {

using sdr::test::ArrowCentre;
using sdr::test::Wheel;
using StepThreshold = ConfigFixture;

TEST_F(StepThreshold, EveryWayOfChangingStoresTheShownValueOnce) {
  db_->WriteBool("AutoSynchronize", true);
  Show(kNodeAutoSync);
  auto* spin = Child<QDoubleSpinBox>("StepThreshold");
  ASSERT_NE(spin, nullptr);
  // Nothing stored yet: the default, with three decimals.
  EXPECT_EQ(spin->text(), "0.128");
  EXPECT_EQ(spin->decimals(), 3);
  spin->setFocus();
  Writes();
  StatusSets();
  struct Step {
    const char* how;
    std::function<void()> act;
    const char* shown;
    const char* stored;
  };
  const Step steps[] = {
      {"up arrow clicked",
       [&] {
         QTest::mouseClick(spin, Qt::LeftButton, {}, ArrowCentre(spin, QStyle::SC_SpinBoxUp));
       },
       "0.228", "0.228"},
      {"down arrow clicked",
       [&] {
         QTest::mouseClick(spin, Qt::LeftButton, {}, ArrowCentre(spin, QStyle::SC_SpinBoxDown));
       },
       "0.128", "0.128"},
      {"Up key", [&] { QTest::keyClick(spin, Qt::Key_Up); }, "0.228", "0.228"},
      {"Page Up key", [&] { QTest::keyClick(spin, Qt::Key_PageUp); }, "1.228", "1.228"},
      {"wheel turned down two notches", [&] { Wheel(spin, -2); }, "1.028", "1.028"},
      {"Down key", [&] { QTest::keyClick(spin, Qt::Key_Down); }, "0.928", "0.928"},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(spin->text().toStdString(), step.shown) << step.how;
    EXPECT_EQ(Writes(), (std::vector<Write>{{"StepThreshold", step.stored}})) << step.how;
    EXPECT_EQ(db_->ReadString("StepThreshold", ""), step.stored) << step.how;
    // The service reads the threshold at each correction: no event.
    EXPECT_EQ(StatusSets(), 0) << step.how;
    EXPECT_EQ(ServerSets(), 0) << step.how;
  }

  // Typed: each keystroke that reads as a number stores it; "0" steps every correction.
  spin->selectAll();
  QTest::keyClick(spin, Qt::Key_Delete);
  QTest::keyClicks(spin, "2.5");
  EXPECT_EQ(spin->text(), "2.5");
  EXPECT_EQ(Writes(), (std::vector<Write>{{"StepThreshold", "2"}, {"StepThreshold", "2.5"}}));
  spin->selectAll();
  QTest::keyClicks(spin, "0");
  EXPECT_EQ(Writes(), (std::vector<Write>{{"StepThreshold", "0"}}));
  EXPECT_EQ(db_->ReadFloat("StepThreshold", -1), 0.0);
  // At the lower end a step shows no change and stores nothing.
  QTest::keyClick(spin, Qt::Key_Down);
  Wheel(spin, -1);
  EXPECT_EQ(spin->value(), 0.0);
  EXPECT_TRUE(Writes().empty());
  Screenshot(Form(), "step-threshold");
}

// Another program's value is shown within a second; a value outside the range (written
// past the store's check) is shown held at the range's end and never written back.
TEST_F(StepThreshold, FollowsOtherWriters) {
  Show(kNodeAutoSync);
  auto* spin = Child<QDoubleSpinBox>("StepThreshold");
  Writes();
  db_->WriteString("StepThreshold", "0.5");
  EXPECT_TRUE(Until([&] { return spin->text() == "0.500"; }, 30));
  // A value the key's range refuses, stored around the one write: the window shows what
  // the service then uses, the default, and writes nothing.
  db_->WriteString("StepThreshold", "100000");
  EXPECT_TRUE(Until([&] { return spin->text() == "0.128"; }, 30));
  EXPECT_EQ(Writes(), (std::vector<Write>{{"StepThreshold", "0.5"}, {"StepThreshold", "100000"}}));
}

// The caption and its hint in every language the window speaks.
TEST_F(StepThreshold, CaptionInEveryLanguage) {
  Show(kNodeAutoSync);
  auto* spin = Child<QDoubleSpinBox>("StepThreshold");
  auto* hint = Child<QLabel>("StepThresholdHint");
  for (int language = 1; language <= lang::kLanguageCount; ++language) {
    Show(kNodeLanguage);
    Child<QRadioButton>(QStringLiteral("Language%1").arg(language))->click();
    Show(kNodeAutoSync);
    QLabel* caption = nullptr;
    for (QFormLayout* form : spin->parentWidget()->findChildren<QFormLayout*>()) {
      if (caption == nullptr) caption = qobject_cast<QLabel*>(form->labelForField(spin));
    }
    ASSERT_NE(caption, nullptr);
    const std::string_view label = lang::ExtraTextOf(language, lang::ExtraText::StepThresholdLabel);
    EXPECT_EQ(
        caption->text(),
        QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())) + QLatin1Char(':'));
    const std::string_view text = lang::ExtraTextOf(language, lang::ExtraText::StepThresholdHint);
    EXPECT_EQ(hint->text(), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (language == 4 || language == 6 || language == 7) {
      Screenshot(Form(), QStringLiteral("step-threshold-language%1").arg(language));
    }
  }
}

}  // namespace
}  // namespace sdr::config::test
