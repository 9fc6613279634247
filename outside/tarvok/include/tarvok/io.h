/* IO family: whole files by Windows path (over the platform's file layer).
 * Results: 0 or a code of the IO range 8001-8999 (see errors.h). */
#pragma once
#include <tarvok/common.h>

/* Reads the whole file into out (reset first). */
KTO_API int KTO_File_ReadBin(KTO_BIN* out, const char* path);
/* Reads the whole file into out (reset first) through the bounded reader:
 * KTO_ERR_IO_TOO_LARGE once it holds more than limit bytes (read no further),
 * KTO_ERR_IO_EOF for an empty file. The block read through is wiped, as the
 * file may hold a key. */
KTO_API int KTO_File_ReadBinAtMost(KTO_BIN* out, const char* path, size_t limit);
/* Creates or truncates the file and writes the bytes of in. */
KTO_API int KTO_File_WriteBin(const char* path, const KTO_BIN* in);
