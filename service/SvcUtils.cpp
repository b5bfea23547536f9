/*
 * Each console command runs one platform service-control operation and writes its result's message
 * to the log; install and start-type changes pass the running executable.
 */
#include "service/SvcUtils.h"

#include "service/LogEvent.h"

namespace sdr::service {

void ServiceInstall(ServiceLog& log) {
  log.WriteLine(InstallService(RunningExecutable()).message);
}
void ServiceUninstall(ServiceLog& log) {
  log.WriteLine(UninstallService().message);
}
void ServiceSetStartType(bool automatic, ServiceLog& log) {
  log.WriteLine(SetServiceStartType(automatic, RunningExecutable()).message);
}
void ServiceStart(ServiceLog& log) {
  log.WriteLine(StartService().message);
}
void ServiceStop(ServiceLog& log) {
  log.WriteLine(StopService().message);
}

}  // namespace sdr::service
