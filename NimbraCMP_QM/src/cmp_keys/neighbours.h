// The CMP library's calls into its neighbour libraries, bound late: the
// dialogs library is loaded from the web product's folder for each call.
#pragma once
#include <plat/base.h>

#include <string>

namespace nimbra::cmp::neighbours {

// The provider the user picks in the dialogs library's provider choice
// (filter: the providers offered); empty when cancelled or the library or its
// export is missing.
std::string SelectCSP(HWND owner, const char* filter);

}  // namespace nimbra::cmp::neighbours
