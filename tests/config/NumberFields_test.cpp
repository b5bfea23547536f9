// The number fields driven as a person drives them: the arrows clicked with the mouse,
// the Up/Down and Page keys, the wheel, typing. Every change that shows a new value
// stores it, once.
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSpontaneKeyEvent>
#include <QStyle>

#include "ConfigFixture.h"
#include "gui/HeadlessApp.h"

namespace sdr::config::test {
namespace {

using sdr::test::ArrowCentre;
using sdr::test::Wheel;
using NumberFields = ConfigFixture;

void ClickArrow(QSpinBox* spin, QStyle::SubControl arrow) {
  QTest::mouseClick(spin, Qt::LeftButton, Qt::NoModifier, ArrowCentre(spin, arrow));
}

struct Field {
  const char* key;
  int node;
  int start;        // stored before the window opens
  int serverEvent;  // sets of the server-settings event per write
  int statusEvent;  // sets of the status event per write (automatic synchronization on)
};

constexpr Field kFields[] = {
    {"SynchronizeInterval", kNodeAutoSync, 45, 0, 1},
    {"ConnectionTimeout", kNodeConnection, 5000, 0, 0},
    {"SocksServerPort", kNodeConnection, 1080, 0, 0},
    {"OwnNtpServerPort", kNodeOwnServer, 4123, 1, 0},
    {"OwnNtpStratum", kNodeOwnServer, 4, 1, 0},
    {"OwnNtpRateInterval", kNodeOwnServer, -4, 1, 0},
    {"OwnNtpRateBurst", kNodeOwnServer, 100, 1, 0},
    {"AutoDeleteLogs", kNodeLogs, 30, 0, 0},
};

TEST_F(NumberFields, EveryWayOfSteppingStoresTheShownValueOnce) {
  db_->WriteBool("AutoSynchronize", true);
  for (const Field& f : kFields) db_->WriteInteger(f.key, f.start);
  Writes();
  struct Step {
    const char* how;
    std::function<void(QSpinBox*)> act;
    int delta;
  };
  const Step steps[] = {
      {"up arrow clicked", [](QSpinBox* s) { ClickArrow(s, QStyle::SC_SpinBoxUp); }, 1},
      {"down arrow clicked", [](QSpinBox* s) { ClickArrow(s, QStyle::SC_SpinBoxDown); }, -1},
      {"Up key", [](QSpinBox* s) { QTest::keyClick(s, Qt::Key_Up); }, 1},
      {"Down key", [](QSpinBox* s) { QTest::keyClick(s, Qt::Key_Down); }, -1},
      {"Page Up key", [](QSpinBox* s) { QTest::keyClick(s, Qt::Key_PageUp); }, 10},
      {"Page Down key", [](QSpinBox* s) { QTest::keyClick(s, Qt::Key_PageDown); }, -10},
      {"wheel turned up", [](QSpinBox* s) { Wheel(s, 1); }, 1},
      {"wheel turned down two notches", [](QSpinBox* s) { Wheel(s, -2); }, -2},
  };
  for (const Field& f : kFields) {
    Show(f.node);
    auto* spin = Child<QSpinBox>(f.key);
    ASSERT_NE(spin, nullptr);
    spin->setFocus();
    Writes();
    StatusSets();
    ServerSets();
    int expected = f.start;
    for (const Step& step : steps) {
      const std::string what = std::string(f.key) + ", " + step.how;
      step.act(spin);
      expected += step.delta;
      EXPECT_EQ(spin->value(), expected) << what;
      EXPECT_EQ(Writes(), (std::vector<Write>{{f.key, std::to_string(expected)}})) << what;
      EXPECT_EQ(db_->ReadInteger(f.key, -1), expected) << what;
      EXPECT_EQ(ServerSets(), f.serverEvent) << what;
      EXPECT_EQ(StatusSets(), f.statusEvent) << what;
    }
  }
}

// At the end of its range a step shows no change and stores nothing; a step after typing
// goes on from the typed value.
TEST_F(NumberFields, StepsAtTheLimitsAndAfterTyping) {
  db_->WriteInteger("OwnNtpStratum", 15);
  db_->WriteInteger("ConnectionTimeout", 1000);
  Show(kNodeOwnServer);
  auto* stratum = Child<QSpinBox>("OwnNtpStratum");
  Writes();
  ClickArrow(stratum, QStyle::SC_SpinBoxUp);
  QTest::keyClick(stratum, Qt::Key_Up);
  Wheel(stratum, 1);
  EXPECT_EQ(stratum->value(), 15);
  EXPECT_TRUE(Writes().empty());

  stratum->setFocus();
  stratum->selectAll();
  QTest::keyClick(stratum, Qt::Key_Delete);
  QTest::keyClicks(stratum, "7");
  EXPECT_EQ(Writes(), (std::vector<Write>{{"OwnNtpStratum", "7"}}));
  ClickArrow(stratum, QStyle::SC_SpinBoxUp);
  EXPECT_EQ(stratum->value(), 8);
  EXPECT_EQ(Writes(), (std::vector<Write>{{"OwnNtpStratum", "8"}}));
  EXPECT_EQ(db_->ReadInteger("OwnNtpStratum", -1), 8);

  Show(kNodeConnection);
  auto* timeout = Child<QSpinBox>("ConnectionTimeout");
  Writes();
  ClickArrow(timeout, QStyle::SC_SpinBoxDown);
  QTest::keyClick(timeout, Qt::Key_PageDown);
  EXPECT_EQ(timeout->value(), 1000);
  EXPECT_TRUE(Writes().empty());
  Screenshot(Form(), "number-fields-connection");
}

// Turns the wheel over the widget's centre as a person's mouse does: a spontaneous event
// goes on to the parents when the widget ignores it (a synthesized one stops there).
void PersonsWheel(QWidget* widget, int notches) {
  const QPointF at = QRectF(widget->rect()).center();
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&event);
  QApplication::instance()->notify(widget, &event);
}

// The wheel over a number field without the focus, on a page that scrolls (the Connection
// settings at the window's minimum size), scrolls the page and changes nothing; once the
// field has the focus, the wheel steps it.
TEST_F(NumberFields, TheWheelScrollsThePageOverAFieldWithoutFocus) {
  db_->WriteInteger("SocksServerPort", 1080);
  Form().resize(Form().minimumSize());
  Show(kNodeConnection);
  auto* port = Child<QSpinBox>("SocksServerPort");
  ASSERT_NE(port, nullptr);
  QScrollArea* scroll = nullptr;
  for (QWidget* w = port->parentWidget(); w != nullptr && scroll == nullptr;
       w = w->parentWidget()) {
    scroll = qobject_cast<QScrollArea*>(w);
  }
  ASSERT_NE(scroll, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the page scrolls at the minimum size";
  bar->setValue(0);
  Child<QSpinBox>("ConnectionTimeout")->setFocus();
  ASSERT_FALSE(port->hasFocus());
  Writes();
  PersonsWheel(port, -1);
  EXPECT_EQ(port->value(), 1080);
  EXPECT_TRUE(Writes().empty());
  EXPECT_GT(bar->value(), 0) << "the page scrolled";
  EXPECT_FALSE(port->hasFocus()) << "the wheel gives no focus";
  Screenshot(Form(), "number-fields-wheel-scrolls");

  port->setFocus();
  PersonsWheel(port, -1);
  EXPECT_EQ(port->value(), 1079);
  EXPECT_EQ(Writes(), (std::vector<Write>{{"SocksServerPort", "1079"}}));
}

// Another program (SdrService --set) changes a value in the gap before the page looks
// again: a step goes on from the stored value instead of writing over it.
TEST_F(NumberFields, AStepGoesOnFromAValueAnotherProgramStored) {
  struct Step {
    const char* how;
    std::function<void(QSpinBox*)> act;
    int delta;
  };
  const Step steps[] = {
      {"up arrow clicked", [](QSpinBox* s) { ClickArrow(s, QStyle::SC_SpinBoxUp); }, 1},
      {"Page Down key", [](QSpinBox* s) { QTest::keyClick(s, Qt::Key_PageDown); }, -10},
  };
  db_->WriteInteger("ConnectionTimeout", 1500);
  Show(kNodeConnection);
  auto* timeout = Child<QSpinBox>("ConnectionTimeout");
  ASSERT_NE(timeout, nullptr);
  timeout->setFocus();
  int stored = 3000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.how);
    db_->WriteInteger("ConnectionTimeout", stored);  // as --set writes it
    Writes();
    step.act(timeout);
    EXPECT_EQ(timeout->value(), stored + step.delta);
    EXPECT_EQ(Writes(),
              (std::vector<Write>{{"ConnectionTimeout", std::to_string(stored + step.delta)}}));
    stored += 700;
  }
}

}  // namespace
}  // namespace sdr::config::test
