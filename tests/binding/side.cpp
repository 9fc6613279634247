// One of two libraries that export the same names; each answers with its side.
#include <plat/base.h>

#ifdef BIND_SIDE_LEFT
#define BIND_SIDE 1
#else
#define BIND_SIDE 2
#endif

PLAT_API int BindSide(void) { return BIND_SIDE; }

// Calls the export by its name, as a library calls its own exports.
PLAT_API int BindOwnSide(void) { return BindSide(); }
