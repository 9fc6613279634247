// What the operator's files share: the window system's seam, the thread pump
// and the operator that is current.
#pragma once
#include <plat/test_operator.h>

#include <string>
#include <vector>

#include "plat_user_seam.h"

namespace plat::testop {

inline const ui::seam::OperatorSeam& Seam() { return ui::seam::TestOperatorSeam(); }

std::string Hex(DWORD v);
std::vector<HWND> TopLevelWindows();  // front first
// Processes this thread's messages until none is left, without starting handlers.
void PumpThread();
// Records a failure on the current operator (none: ignored).
void FailCurrent(const std::string& why);

}  // namespace plat::testop
