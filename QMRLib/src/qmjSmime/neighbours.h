// The engine's calls into its neighbour libraries, bound late: the dialogs
// library is loaded from the web product's folder for each call.
#pragma once
#include <plat/base.h>

struct CertKeyDerData;

namespace qmj::neighbours {

// The dialogs library's certificate choice for a decryption: its answer (-1
// when the library or its export is missing), the chosen record in *chosen.
int SelectCertSignEx(HWND owner, const char* banner, const char* server, CertKeyDerData** chosen);

}  // namespace qmj::neighbours
