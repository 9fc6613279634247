/* Files of one folder replaced as one change that holds across a crash, and
 * the settling of such changes a writer left unfinished. */
#pragma once
#include <plat/fs.h>

/* As PlatWriteFilesWholeA for files of one folder, and the change also holds
 * across a crash or a failing rename: until every file is in place an intent
 * record keeps the way back, and the next PlatSettleFilesA in the folder takes
 * it when the writer could not. FALSE with the last error;
 * ERROR_INVALID_PARAMETER for files of several folders. */
PLAT_API BOOL PlatWriteFilesTogetherA(const PLAT_WHOLE_FILE* files, DWORD count, LPDWORD failed);
/* Puts back every file of the folder of name that a PlatWriteFilesTogetherA
 * left unfinished (its writer killed, or a rename failing with the way back);
 * a writer still at work is waited for. The last error is kept. */
PLAT_API void PlatSettleFilesA(LPCSTR name);
