#pragma once
// The data folder and its files are the service's alone (0700, files 0600): the database
// holds the stored secrets' hashes and every log. Modes someone loosened are set back at
// the service's start, each with a line that says what was found.

#include <string>
#include <vector>

namespace sdr::service {

// Sets the data folder to 0700 and the database, its WAL and shared-memory files and the
// machine key to 0600 where they are open to others. Modes are set on what was opened: the
// folder on its descriptor, the files on descriptors opened with O_PATH, whose closing
// drops no lock of the live database. Returns the lines to log: one per change, or why it
// could not be made.
std::vector<std::string> TightenDataModes();

}  // namespace sdr::service
