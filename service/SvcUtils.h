#pragma once
// The console's service commands: each runs one operation of the shared service
// control and prints its line (only while the console exists).

#include "platform/ServiceControl.h"

namespace sdr::service {

class ServiceLog;

// The service control, by the names the service program has always used.
using platform::InstallService;
using platform::kServiceDescription;
using platform::kServiceDisplayName;
using platform::kServiceName;
using platform::kServiceUnit;
using platform::RunningExecutable;
using platform::ServiceQueryRunning;
using platform::ServiceQueryStatus;
using platform::ServiceResult;
using platform::ServiceStatus;
using platform::SetServiceStartType;
using platform::StartService;
using platform::StopService;
using platform::UninstallService;
using platform::UnitFilePath;
using platform::UnitFileText;
using platform::UnitTemplate;

// With the running executable as the program; each line goes to log's console.
void ServiceInstall(ServiceLog& log);
void ServiceUninstall(ServiceLog& log);
void ServiceSetStartType(bool automatic, ServiceLog& log);
void ServiceStart(ServiceLog& log);
void ServiceStop(ServiceLog& log);

}  // namespace sdr::service
