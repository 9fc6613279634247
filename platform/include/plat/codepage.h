/* Code pages the machine knows, beyond the base conversions. */
#pragma once
#include <plat/base.h>

PLAT_BEGIN
/* TRUE for a code page the machine converts (CP_ACP and CP_OEMCP are not code pages). */
PLAT_API BOOL IsValidCodePage(UINT cp);
PLAT_END
