// Folders of the installed web product.
#pragma once
#include <string>

namespace zrsc {
// The program-files folder followed by "\Brenmoor\TarvokWeb\ActiveX\".
std::string ActiveXFolder();
}  // namespace zrsc
