// The common-dialog and folder-browser records keep their Windows sizes in a
// 32-bit build (callers write 76 for the open/save record).
#include <plat/shell.h>

#include <cstddef>

static_assert(sizeof(void*) == 4, "compiled as a 32-bit build");
static_assert(sizeof(OPENFILENAMEA) == 88);
static_assert(offsetof(OPENFILENAMEA, pvReserved) == OPENFILENAME_SIZE_VERSION_400A);
static_assert(offsetof(OPENFILENAMEA, lpstrFilter) == 12);
static_assert(offsetof(OPENFILENAMEA, nFilterIndex) == 24);
static_assert(offsetof(OPENFILENAMEA, lpstrFile) == 28);
static_assert(offsetof(OPENFILENAMEA, nMaxFile) == 32);
static_assert(offsetof(OPENFILENAMEA, lpstrInitialDir) == 44);
static_assert(offsetof(OPENFILENAMEA, Flags) == 52);
static_assert(offsetof(OPENFILENAMEA, nFileOffset) == 56);
static_assert(offsetof(OPENFILENAMEA, nFileExtension) == 58);
static_assert(offsetof(OPENFILENAMEA, lpstrDefExt) == 60);
static_assert(sizeof(BROWSEINFOA) == 32);
static_assert(offsetof(BROWSEINFOA, ulFlags) == 16);
static_assert(offsetof(BROWSEINFOA, lpfn) == 20);
