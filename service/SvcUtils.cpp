#include "service/SvcUtils.h"

#include "service/LogEvent.h"

namespace sdr::service {

void ServiceInstall() {
  ConsoleWriteLine(InstallService(RunningExecutable()).message);
}
void ServiceUninstall() {
  ConsoleWriteLine(UninstallService().message);
}
void ServiceSetStartType(bool automatic) {
  ConsoleWriteLine(SetServiceStartType(automatic, RunningExecutable()).message);
}
void ServiceStart() {
  ConsoleWriteLine(StartService().message);
}
void ServiceStop() {
  ConsoleWriteLine(StopService().message);
}

}  // namespace sdr::service
