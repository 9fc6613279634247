// The viewer dialogs' calls into their neighbour libraries, bound late: the
// certificate dialogs library is loaded from the web product's folder for each call.
#pragma once
#include <plat/base.h>
#include <tarvok/common.h>

namespace qmrui::neighbours {

// The dialogs library's certificate viewer over page; nothing when that
// library or its export is missing.
void ShowCertificate(HWND page, const KTO_BIN* cert);

}  // namespace qmrui::neighbours
