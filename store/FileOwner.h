#pragma once
// Files of the data folder belong to the folder's owner, also when root (the
// configuration program, the console) creates them: the service runs as its own
// user and must be able to open everything there.

#include <filesystem>

namespace sdr::store {

// When this process runs as root, gives the file (by name, no descriptor) to the
// owner of its folder. Throws StoreError when that fails.
void GiveToFolderOwner(const std::filesystem::path& file);

}  // namespace sdr::store
