#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "ChildApp.h"
#include "HeadlessApp.h"
#include "common/Paths.h"
#include "gui/kvPrevInst.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "ipc/kvPrevInst.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "platform/Session.h"
#include "support/TempRoot.h"

namespace sdr::gui {
namespace {

using test::ChildApp;
using Bytes = std::vector<std::uint8_t>;

std::map<std::string, std::string> Session(const std::string& number) {
  return {{"XDG_SESSION_ID", number}, {"QT_QPA_PLATFORM", "offscreen"}};
}

std::filesystem::path SocketOf(const std::string& session) {
  return paths::SessionDir() / (std::string(ipc::kConfigInstancePipe) + session);
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Two real processes of the same program: the second start in the same session hands over
// and ends, the first receives it and comes back from minimized; another session's start
// runs on its own.
TEST(PrevInstProcesses, SecondStartHandsOverAndFirstComesToTheFront) {
  test::TempRoot root;
  ChildApp first(SDR_PREVINST_APP, {}, Session("7"));
  ASSERT_EQ(first.ReadLine(), "ready listening=1");
  EXPECT_EQ(ModeOf(SocketOf("7")), 0600);
  EXPECT_EQ(ModeOf(paths::SessionDir()), 0700);

  {
    ChildApp second(SDR_PREVINST_APP, {"service"}, Session("7"));
    EXPECT_EQ(second.ReadLine(), "handed-over");
    EXPECT_EQ(second.Finish(), 0);
  }
  EXPECT_EQ(first.ReadLine(), "file:service");
  EXPECT_EQ(first.ReadLine(), "arrived n=1 visible=1 minimized=0");

  // Without parameters: the window comes to the front, no OnFile call.
  {
    ChildApp third(SDR_PREVINST_APP, {}, Session("7"));
    EXPECT_EQ(third.ReadLine(), "handed-over");
    EXPECT_EQ(third.Finish(), 0);
  }
  EXPECT_EQ(first.ReadLine(), "arrived n=0 visible=1 minimized=0");

  // Another session number: nobody listens there, so this start runs as a first instance.
  ChildApp other(SDR_PREVINST_APP, {"service"}, Session("8"));
  EXPECT_EQ(other.ReadLine(), "ready listening=1");
  EXPECT_EQ(ModeOf(SocketOf("8")), 0600);
  EXPECT_TRUE(first.Quiet(500));

  EXPECT_EQ(other.Finish(), 0);
  EXPECT_EQ(first.Finish(), 0);
  // A clean end leaves no socket behind.
  EXPECT_FALSE(std::filesystem::exists(SocketOf("7")));
}

// What the real program sends, caught by a plain queue of the test in its place.
TEST(PrevInstProcesses, HandOverMessageOfTheRealProgram) {
  struct Case {
    std::vector<std::string> params;
    Bytes expected;
  };
  const Case cases[] = {
      {{}, {0, 0}},  // the zero unit alone
      {{"service"},
       {'s', 0, 'e', 0, 'r', 0, 'v', 0, 'i', 0, 'c', 0, 'e', 0, '\r', 0, '\n', 0, 0, 0}},
      {{"a", "\xc3\xa9"}, {'a', 0, '\r', 0, '\n', 0, 0xe9, 0, '\r', 0, '\n', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    test::TempRoot root;
    platform::EnsureSessionDir();
    std::mutex mutex;
    std::vector<Bytes> seen;
    auto queue = ipc::CreatePipeQueue(
        SocketOf("9"),
        [&](std::span<const std::uint8_t> request) -> std::optional<Bytes> {
          std::lock_guard lock(mutex);
          seen.emplace_back(request.begin(), request.end());
          return std::nullopt;
        },
        [](int, std::string_view) {}, ipc::kPipeInstances, ipc::kPipeBufferSize,
        ipc::PipeAccess::Owner);
    ASSERT_NE(queue, nullptr);
    ChildApp app(SDR_PREVINST_APP, c.params, Session("9"));
    EXPECT_EQ(app.ReadLine(), "handed-over");
    EXPECT_EQ(app.Finish(), 0);
    queue.reset();
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.expected);
  }
}

TEST(PrevInstSend, FailsWithoutListenerAndRefusesBadNames) {
  test::TempRoot root;
  errno = 0;
  EXPECT_FALSE(ipc::SendToPrevInstance(ipc::PrevInstName(ipc::kControlInstancePipe), {}));
  EXPECT_EQ(errno, ENOENT);
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    errno = 0;
    EXPECT_FALSE(ipc::SendToPrevInstance(bad, {})) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_THROW(ipc::PrevInstPath(bad), std::invalid_argument) << bad;
  }
  // Not UTF-8: refused before anything is sent.
  EXPECT_FALSE(ipc::SendToPrevInstance("x", {"\xff"}));
  EXPECT_EQ(errno, EINVAL);
}

TEST(PrevInstSend, NameCarriesTheSessionNumber) {
  const char* old = std::getenv("XDG_SESSION_ID");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_SESSION_ID", "0042", 1);
  EXPECT_EQ(ipc::PrevInstName(ipc::kControlInstancePipe),
            std::string("{AF125B84-55B1-44E2-B5FB-78D121FAC077}42"));
  if (old != nullptr) {
    setenv("XDG_SESSION_ID", saved.c_str(), 1);
  } else {
    unsetenv("XDG_SESSION_ID");
  }
}

// In-process cases of the listening component.
class PrevInstComponent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sdr::test::StartHeadlessApp("sdr_gui_tests")) {
      QApplication::setApplicationDisplayName(QStringLiteral("Sundrel"));
    }
  }

  // Runs the event loop until the condition holds (at most 30 s).
  static bool Until(const std::function<bool()>& condition) {
    return sdr::test::Until(condition, 30);
  }

  static std::vector<QMessageBox*> ErrorBoxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box != nullptr && box->objectName() == "PrevInstErrorBox" && box->isVisible()) {
        boxes.push_back(box);
      }
    }
    return boxes;
  }

  static void CloseBoxes() {
    for (QMessageBox* box : ErrorBoxes()) box->close();
    QCoreApplication::processEvents();
  }

  test::TempRoot root_;
};

TEST_F(PrevInstComponent, ChangingTheNameMovesTheListener) {
  QWidget window;
  TkvPrevInst guard(&window);
  QStringList files;
  guard.SetOnFile([&](TkvPrevInst* sender, const QString& value) {
    EXPECT_EQ(sender, &guard);
    files << value;
  });
  QSignalSpy arrived(&guard, &TkvPrevInst::HandedOver);
  guard.SetUniqeID(QStringLiteral("nameA"));
  ASSERT_TRUE(guard.Listening());

  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = ipc::SendToPrevInstance("nameA", {"one", "two"}) ? 1 : 0; });
  ASSERT_TRUE(Until([&] { return arrived.count() == 1; }));
  sender.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(files, QStringList({"one", "two"}));
  EXPECT_TRUE(window.isVisible());

  guard.SetUniqeID(QStringLiteral("nameB"));
  EXPECT_FALSE(ipc::SendToPrevInstance("nameA", {}));
  EXPECT_EQ(errno, ENOENT);
  std::thread again([&] { sent = ipc::SendToPrevInstance("nameB", {"three"}) ? 1 : 0; });
  ASSERT_TRUE(Until([&] { return arrived.count() == 2; }));
  again.join();
  EXPECT_EQ(files, QStringList({"one", "two", "three"}));

  guard.SetUniqeID(QString());
  EXPECT_FALSE(guard.Listening());
  EXPECT_FALSE(ipc::SendToPrevInstance("nameB", {}));
}

// The queue thread waits for the main thread; a main thread that stops the guard instead
// of handling the hand-over must not wait for the queue thread in turn.
TEST_F(PrevInstComponent, StoppingWhileAHandOverWaitsDoesNotHang) {
  QStringList files;
  auto guard = std::make_unique<TkvPrevInst>();
  guard->SetOnFile([&](TkvPrevInst*, const QString& value) { files << value; });
  guard->SetUniqeID(QStringLiteral("waiting"));
  ASSERT_TRUE(ipc::SendToPrevInstance("waiting", {"late"}));
  // The message is in; give the queue thread time to reach its wait (no events handled).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::atomic<bool> stopped{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !stopped; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!stopped) std::abort();  // a hang would otherwise stall the whole run
  });
  guard->SetUniqeID(QStringLiteral("elsewhere"));
  stopped = true;
  watchdog.join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(files.isEmpty());  // the stale hand-over is not delivered to the new name
  guard.reset();
  QCoreApplication::processEvents();
}

TEST_F(PrevInstComponent, QueueFailureShowsTheErrorBox) {
  TkvPrevInst first;
  first.SetUniqeID(QStringLiteral("taken"));
  ASSERT_TRUE(first.Listening());
  // A listener that holds no lock (a window of an older version): the lock is free, the
  // name is not.
  std::filesystem::remove(ipc::PrevInstPath("taken").string() + ".lock");

  TkvPrevInst second;
  QSignalSpy failed(&second, &TkvPrevInst::QueueFailed);
  second.SetUniqeID(QStringLiteral("taken"));
  ASSERT_TRUE(Until([&] { return failed.count() >= 1; }));
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  Until([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_FALSE(second.Listening());
  auto boxes = ErrorBoxes();
  // One box, in the failing instance only: the first does not complain about the probe
  // that found it alive.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->windowTitle(), QStringLiteral("Sundrel"));
  EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);
  // In the window's language (English here), never the system's: what is missing, the
  // failed call and the error by its symbol.
  EXPECT_EQ(boxes[0]->text(),
            QStringLiteral("The guard against a second copy of this program could not be set up, "
                           "so a second start would open a second window: CreateNamedPipe: The "
                           "system reported an error: EADDRINUSE (%1)")
                .arg(EADDRINUSE));
  EXPECT_EQ(boxes[0]->parent(), nullptr);
  CloseBoxes();
  {
    // The same in Russian.
    lang::SelectLanguage(lang::kLangRussian);
    TkvPrevInst third;
    QSignalSpy thirdFailed(&third, &TkvPrevInst::QueueFailed);
    third.SetUniqeID(QStringLiteral("taken"));
    ASSERT_TRUE(Until([&] { return thirdFailed.count() >= 1; }));
    boxes = ErrorBoxes();
    lang::SelectLanguage(lang::kLangEnglish);
    ASSERT_EQ(boxes.size(), 1u);
    const std::string_view other =
        lang::ExtraTextOf(lang::kLangRussian, lang::ExtraText::SystemErrorOther);
    EXPECT_EQ(boxes[0]->text(),
              QString::fromUtf8("Не удалось включить защиту от второй копии этой программы; "
                                "повторный запуск откроет второе окно: CreateNamedPipe: ") +
                  QString::fromUtf8(other.data(), static_cast<qsizetype>(other.size())) +
                  QStringLiteral(" EADDRINUSE (%1)").arg(EADDRINUSE));
    sdr::test::SaveScreenshot(*boxes[0], QStringLiteral(SDR_SCREENSHOT_DIR),
                              QStringLiteral("previnst-guard-failed-ru"));
    CloseBoxes();
  }

  // The first instance still serves.
  QSignalSpy arrived(&first, &TkvPrevInst::HandedOver);
  std::thread sender([] { ipc::SendToPrevInstance("taken", {}); });
  EXPECT_TRUE(Until([&] { return arrived.count() == 1; }));
  sender.join();

  TkvPrevInst bad;
  QSignalSpy badFailed(&bad, &TkvPrevInst::QueueFailed);
  bad.SetUniqeID(QStringLiteral("../escape"));
  EXPECT_EQ(badFailed.count(), 1);
  EXPECT_FALSE(bad.Listening());
  EXPECT_FALSE(std::filesystem::exists(paths::SessionDir().parent_path() / "escape"));
  CloseBoxes();
}

}  // namespace
}  // namespace sdr::gui

// fontconfig keeps a cache for the life of the process on purpose; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}
