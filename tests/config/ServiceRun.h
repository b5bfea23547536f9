#pragma once
// The real SdrService in the foreground on the test's root, with the simulated clock.

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "gui/ChildApp.h"
#include "ipc/Catalogue.h"

namespace sdr::test {

inline std::unique_ptr<ChildApp> StartService() {
  return std::make_unique<ChildApp>(
      SDR_SERVICE_BINARY, std::vector<std::string>{"--foreground"},
      std::map<std::string, std::string>{{"SUNDREL_CLOCK", "simulated:0"}});
}

// Until the service has its events and its request socket.
inline bool WaitForService(int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(ipc::ManualSyncPipePath()) &&
        std::filesystem::exists(ipc::NamedEventPath(ipc::kServerSettingsChangedEvent)) &&
        std::filesystem::exists(ipc::NamedEventPath(ipc::kStatusChangedEvent))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace sdr::test
