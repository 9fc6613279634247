// Folder helpers the store's operations share.
#pragma once
#include <string>

namespace oskel::store {

bool IsDirectory(const std::string& path);
// True when the folder exists or was created.
bool EnsureDirectory(const std::string& path);
// Deletes every entry of the folder as a file (27220 at the first failure),
// then the folder (27230). Does not descend.
int DeleteDirectory(const std::string& dir);

}  // namespace oskel::store
