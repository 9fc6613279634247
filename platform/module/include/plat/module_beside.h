/* A module loaded from beside another one, by full path. Its own header, so
 * that only the loaders that use it depend on it. */
#pragma once
#include <plat/module.h>

/* Loads the module `file` (a file name alone, "X.dll") from the folder of the
 * file the module `anchor` was loaded from (NULL: the running program's), by
 * its full path: no search, so no library of that name elsewhere stands in.
 * NULL with ERROR_INVALID_PARAMETER for a name with a folder, ERROR_MOD_NOT_FOUND
 * when that folder holds no such module. */
PLAT_API HMODULE PlatLoadLibraryBeside(HMODULE anchor, LPCSTR file, DWORD flags);

/* The module loaded from the file `file` (a file name alone) beside the module
 * `anchor`, as PlatLoadLibraryBeside would load it: a neighbour asked for only
 * when the process runs it already. NULL when that file is not loaded, though
 * a module of its name be loaded from elsewhere; nothing is loaded and no
 * reference taken. */
PLAT_API HMODULE PlatModuleBeside(HMODULE anchor, LPCSTR file);
