/* The workflow's file dialog and the final move of a finished file. */
#pragma once
#include <plat/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KTO_FILEPATH_MULTISELECT 0x1
#define KTO_FILEPATH_OFFICE_FILTERS 0x100
/* fileName is read as a proposed name and written with the choice; it is
 * taken to be KTO_FILEPATH_SIZE bytes. Several chosen files come back as full
 * paths separated by "|"; a list that does not fit gives 0, an empty name and
 * a non-zero CommDlgExtendedError. */
#define KTO_FILEPATH_SIZE 1024
OSKEL_API int KTO_GetFilePath(int language, HWND owner, int dialogKind, int options, const char* initialDirectory,
                              char* fileName);
/* Moves source to target: 0 moved, 1 the same file, -1 failure (the source stays). */
OSKEL_API int KTO_CopyFile(const char* source, const char* target);

#ifdef __cplusplus
}
#endif
