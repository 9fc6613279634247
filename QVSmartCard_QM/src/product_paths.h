// Folders of the installed web product.
#pragma once
#include <string>

namespace zrsc {
// The program-files folder followed by "\Brenmoor\TarvokWeb\ActiveX\".
std::string ActiveXFolder();
// The system folder followed by "\\", or an empty text when it is not known.
std::string SystemFolder();
}  // namespace zrsc
