#pragma once
#include <string>

namespace qmj {
// The text of a result code: the engine's own for 101-702, the PKI core's
// for every other code (selector 0 or 1 reaches only those).
std::string ErrReason(int code, int selector);
}  // namespace qmj
