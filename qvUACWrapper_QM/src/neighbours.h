// The wrapper's calls into its neighbour libraries, bound late: the utility
// library, which sits above this one, is reached by name at run time.
#pragma once
#include <cstdint>

struct CANameNode;

namespace qvuac::neighbours {

// ZRQV_IsAcceptableCert of the utility library: the module already loaded, else
// loaded from the web product's folder for the call. A missing library or
// export counts as acceptable (1).
int IsAcceptableCert(int mode, CANameNode* names, const char* issuerText, const uint8_t* der, int length);

}  // namespace qvuac::neighbours
