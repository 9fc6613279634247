// The secure channel's calls into its neighbour libraries, bound late: the
// utility library is loaded from the web product's folder for each call.
#pragma once

namespace zrssl {

// The utility library's GetMacAddress into buffer (size bytes): 0, or -1 when
// that library or its export is missing or it fails.
int qvSSL_GetMacAddress(char* buffer, int size);

}  // namespace zrssl
