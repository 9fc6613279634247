/* Whether a modal dialog shown now could be answered at all. */
#pragma once
#include <plat/base.h>
#include <plat/export.h>

/* Non-zero when a modal dialog shown now can be answered: its windows are on
 * a screen, offered on the bus, or a test operator runs in this process.
 * Otherwise nobody sees it and it ends only at the headless time limit, so a
 * program that can report another way (standard error) does so at once. */
PLAT_API BOOL PlatDialogsAnswerable(void);
