/* Whether a name still leads to the file a handle holds open. */
#pragma once
#include <plat/fs.h>

/* TRUE when path names the very file h has open (one volume and file index):
 * a lock taken on a file that another process has since replaced under that
 * name keeps nobody out of the new one. FALSE when the path names another file
 * or none. */
PLAT_API BOOL PlatPathNamesHandleA(HANDLE h, LPCSTR path);
