// The late-bound calls of the web security API other than the signing
// dialogs (signing/dialogs.h): the installed update library and the PKI core's
// and secure channel's exports that this library passes calls on to.
#pragma once
#include <string>

namespace qvcs::neighbours {

// SetUpdateInfo of folder's NimbraUpdate.dll (folder ends in a separator),
// loaded for this call alone; fallback when the library or export is missing.
int SetUpdateInfo(const std::string& folder, const char* a, const char* b, const char* value, int fallback);
// The export of that name in the PKI core (CoreExport) or the secure channel
// library (ChannelExport), looked up in that library alone; nullptr if none.
void* CoreExport(const char* name);
void* ChannelExport(const char* name);

}  // namespace qvcs::neighbours
