/* The presenter: shows the window system's top-level windows on the display
 * through GTK3 and feeds mouse and keys back as messages. The window system
 * loads it at run time (NIMBRA_PRESENT=1 with a display); nothing links it. */
#ifndef PLAT_PRESENT_H
#define PLAT_PRESENT_H
#include <plat/base.h>

/* Starts showing windows; FALSE when the GTK thread has no display. Once. */
PLAT_API BOOL PlatPresentStart(void);

#endif
