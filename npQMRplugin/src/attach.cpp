// The attachment menu of the plug-in: the control's menu, owned as the
// plug-in's callers give it.
#include "plugin.h"

namespace npqmr {

void ShowAttachmentMenu(HWND, int, int, const MimeContent*) {}

}  // namespace npqmr
