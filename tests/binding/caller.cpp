// A library linked against one side: its call of BindSide means that side.
#include <plat/base.h>

PLAT_EXTERN_C int BindSide(void);

#ifdef BIND_SIDE_LEFT
PLAT_API int BindCallerLeft(void) { return BindSide(); }
#else
PLAT_API int BindCallerRight(void) { return BindSide(); }
#endif
