#pragma once
// What the configuration program's window tests share: the headless application, texts by
// number, and systemctl replaced by the stand-in whose SdrSvc.service is a real program.

#include <QApplication>
#include <QDate>
#include <QString>
#include <cstdlib>
#include <filesystem>

#include "common/DateTime.h"
#include "gui/HeadlessApp.h"
#include "lang/LangUnit.h"

namespace sdr::config::test {

// Starts this test program's application unless there is one already; true when this call
// started it.
inline bool StartConfigTestApp() {
  return sdr::test::StartHeadlessApp("sdr_config_tests");
}

inline QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}

// A day and a time of day as one moment, in the zone the caller has in mind.
inline TDateTime Local(const QDate& day, int hour, int minute, int second) {
  DateTimeFields f;
  f.year = day.year();
  f.month = day.month();
  f.day = day.day();
  f.hour = hour;
  f.minute = minute;
  f.second = second;
  return EncodeDateTime(f);
}

// For the life of the object, systemctl is the stand-in that runs `service` as
// SdrSvc.service and hands every other call to the plain stand-in, which records it.
class ServiceSystemctl {
 public:
  explicit ServiceSystemctl(const char* service) {
    const std::filesystem::path base = SDR_SYSTEMCTL_STANDIN;
    const std::filesystem::path standin =
        base.parent_path().parent_path() / "config" / "systemctl-service-standin";
    setenv("SUNDREL_SYSTEMCTL", standin.c_str(), 1);
    setenv("SDR_SYSTEMCTL_BASE", base.c_str(), 1);
    setenv("SDR_SERVICE_BINARY", service, 1);
  }
  ~ServiceSystemctl() {
    unsetenv("SUNDREL_SYSTEMCTL");
    unsetenv("SDR_SYSTEMCTL_BASE");
    unsetenv("SDR_SERVICE_BINARY");
  }
  ServiceSystemctl(const ServiceSystemctl&) = delete;
  ServiceSystemctl& operator=(const ServiceSystemctl&) = delete;
};

}  // namespace sdr::config::test
