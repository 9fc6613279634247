// The on-screen keyboard's availability: none is set up at load, so the
// dialogs leave their keyboard buttons blank.
#include <NimbraUtil_QM.h>

UTIL_API int GetAvailableVKey(void) { return 0; }
