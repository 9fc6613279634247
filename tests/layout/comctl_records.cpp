// The property-sheet records keep their Windows sizes in a 32-bit build.
#include <plat/comctl.h>

#include <cstddef>

static_assert(sizeof(void*) == 4, "compiled as a 32-bit build");
static_assert(sizeof(PROPSHEETPAGEA) == 48);
static_assert(offsetof(PROPSHEETPAGEA, pszTemplate) == 12);
static_assert(offsetof(PROPSHEETPAGEA, pszTitle) == 20);
static_assert(offsetof(PROPSHEETPAGEA, pfnDlgProc) == 24);
static_assert(offsetof(PROPSHEETPAGEA, lParam) == 28);
static_assert(sizeof(PROPSHEETHEADERA) == 52);
static_assert(offsetof(PROPSHEETHEADERA, pszCaption) == 20);
static_assert(offsetof(PROPSHEETHEADERA, nPages) == 24);
static_assert(offsetof(PROPSHEETHEADERA, nStartPage) == 28);
static_assert(offsetof(PROPSHEETHEADERA, ppsp) == 32);
static_assert(sizeof(NMTTDISPINFOA) == 108);
static_assert(sizeof(TOOLINFOA) == 44);
static_assert(sizeof(LVITEMA) == 40);
static_assert(sizeof(NMLISTVIEW) == 44);
