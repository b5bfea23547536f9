#pragma once
// The sending side of the single-instance guard and the names it works with. A GUI
// program that starts while another copy runs in the same session hands its parameters
// to that copy's instance socket and ends. Nothing here needs a window, so the start-up
// checks can run it before any window exists. The listening side is gui/kvPrevInst.h.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sdr::ipc {

// The instance name of a GUI program in this session: guid + session number.
std::string PrevInstName(std::string_view guid);

// <session dir>/<instance name>. The session folder is private to the user (0700) and the
// socket is 0600, so only the same user's processes can reach an instance. Throws
// std::invalid_argument when the name is empty or not a plain file name.
std::filesystem::path PrevInstPath(std::string_view instanceName);

// Whether the name can be used as a socket in the session folder.
bool IsValidInstanceName(std::string_view instanceName);

// Hands the parameters (UTF-8) to the running instance: one transaction, no reply, the
// default wait of 50 ms for a free instance. True when the running instance took the
// message; false for every failure (no listener, busy, invalid name or parameter), with
// errno telling why.
bool SendToPrevInstance(std::string_view instanceName, const std::vector<std::string>& params);

}  // namespace sdr::ipc
