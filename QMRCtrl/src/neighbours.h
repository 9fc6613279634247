// The viewer control's calls into its neighbour libraries, bound late from
// the web security API's folder as the product binds its libraries there.
#pragma once

namespace qmrctrl::neighbours {

// The web security API's QV_SetPhoneData, from the copy in the product folder
// (loaded by its path for this call alone); -1 when it is missing.
int SetPhoneData(const char* data, int value);

}  // namespace qmrctrl::neighbours
