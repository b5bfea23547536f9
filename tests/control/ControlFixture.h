/*
 * Two in-process test doubles feed the Control-Center window. SyncServer listens on the
 * manual-synchronization pipe, stores a copy of every request and answers through the test's
 * callback. ControlFixture starts one headless application per suite, then fixes the locale and
 * the INI language before each test. It builds the form lazily with hooks that record started
 * programs and opened URLs. Teardown destroys the form before the shared status block, so no test
 * sees the previous one's window or block.
 */
#pragma once
// A Control-Center window in this process against a status block and a
// manual-synchronization server that the test runs itself, with the desktop (tray, program
// start, browser) replaced by recorders.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/DateTime.h"
#include "control/ControlFrm.h"
#include "control/ControlSettings.h"
#include "gui/HeadlessApp.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "lang/LangUnit.h"
#include "platform/Session.h"
#include "support/TempRoot.h"

namespace sdr::control::test {

using Bytes = std::vector<std::uint8_t>;

// Looks the text up by index in the currently selected language, so its result follows
// lang::SelectLanguage calls.
inline QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// A manual-synchronization server: answers every request with what `reply` returns
// (nullopt: no reply at all), after an optional delay.
class SyncServer {
 public:
  using Reply = std::function<std::optional<Bytes>(const Bytes& request)>;

  explicit SyncServer(Reply reply) : reply_(std::move(reply)) {
    platform::EnsureRuntimeDir();
    queue_ = ipc::CreatePipeQueue(
        ipc::ManualSyncPipePath(),
        [this](std::span<const std::uint8_t> request) {
          // The span is copied once, so the stored request and the one handed to reply_ are the
          // same bytes and outlive the handler call.
          Bytes copy(request.begin(), request.end());
          {
            // The lock lets Requests() read from the test's thread while requests are being
            // recorded.
            std::lock_guard lock(mutex_);
            requests_.push_back(copy);
          }
          // reply_ runs outside the lock, so a reply that delays does not block Requests().
          return reply_(copy);
        },
        [](int, std::string_view) {}, ipc::kPipeInstances, ipc::kPipeBufferSize,
        ipc::PipeAccess::Everyone);
  }
  ~SyncServer() {
    // Reset explicitly because members die in reverse order: mutex_ and requests_ would be gone
    // before queue_ stopped calling the handler.
    queue_.reset();
  }
  std::vector<Bytes> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Reply reply_;
  std::unique_ptr<ipc::PipeQueue> queue_;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
};

class ControlFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sdr::test::StartHeadlessApp("sdr_control_tests")) {
      QApplication::setApplicationName(QStringLiteral("Sundrel"));
      // Hiding the form to the tray or closing it must not end the shared application between
      // tests.
      QApplication::setQuitOnLastWindowClosed(false);
    }
  }

  void SetUp() override {
    // A fixed locale keeps formatted numbers and texts equal to the English strings the tests
    // expect.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The language the INI names; the user's default plays no part unless a case asks.
    WriteLanguage(IniFilePath(), lang::kLangEnglish);
  }

  void TearDown() override {
    form_.reset();
    // Events are processed after the form is gone so its deferred deletions run before the status
    // block is removed.
    QCoreApplication::processEvents();
    ipc::DestroyStatusBlock();
  }

  // Set trayAvailable_, startError_ and executable_ before the first call. trayAvailable_ and
  // startError_ are read at each hook call, but executable_ is copied into the hooks once.
  TControlForm& Form() {
    if (!form_) {
      TControlForm::Hooks hooks;
      hooks.trayAvailable = [this] { return trayAvailable_; };
      hooks.startProgram = [this](const QString& program, const QStringList& args) {
        // Example: program "/x" with args {"a","b"} is recorded as "/x a b"; with no args, as "/x"
        // alone.
        started_.push_back(program +
                           (args.isEmpty() ? QString() : QLatin1Char(' ') + args.join(' ')));
        return startError_;
      };
      hooks.openUrl = [this](const QUrl& url) { opened_.push_back(url.toString()); };
      hooks.executable = executable_;
      form_ = std::make_unique<TControlForm>(hooks);
    }
    return *form_;
  }

  template <typename W>
  W* Child(const char* name) {
    auto* w = Form().findChild<W*>(QString::fromLatin1(name));
    // EXPECT rather than ASSERT, so a missing child fails the test and the caller still gets
    // nullptr.
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  static bool Until(const std::function<bool()>& condition, int seconds = 60) {
    return sdr::test::Until(condition, seconds);
  }

  static void Spin(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls until the deadline passes; the wait is capped by Until's default of 60 seconds.
    Until([&] { return std::chrono::steady_clock::now() > end; });
  }

  static QMessageBox* Box(const char* name) {
    return sdr::test::VisibleBox(QString::fromLatin1(name));
  }

  static void Screenshot(QWidget& widget, const char* name) {
    sdr::test::SaveScreenshot(widget, QStringLiteral(SDR_SCREENSHOT_DIR),
                              QString::fromLatin1(name));
  }

  static ipc::StatusBlock Block(const char* server, double offset, double delay, double last,
                                double next) {
    ipc::StatusBlock block;
    block.SetServerUtf8(server);
    block.offset = offset;
    block.delay = delay;
    block.lastSynchronized = last;
    block.nextSynchronization = next;
    return block;
  }

  sdr::test::TempRoot root_;
  bool trayAvailable_ = true;
  QString executable_ = QStringLiteral("/opt/sundrel/bin/SdrControl");
  QString startError_;
  QStringList started_;
  QStringList opened_;
  std::unique_ptr<TControlForm> form_;
};

}  // namespace sdr::control::test
