// The bridge as the fuzz targets of the CMS reader see it: no elevated route
// (the targets read only files this process may read).
#include <qvUACWrapper_QM.h>

QVUAC_API int CheckVista(int) { return 0; }
QVUAC_API int qvUACInitialize(void) { return -1; }
QVUAC_API int qvUACUnInitialize(void) { return 0; }
QVUAC_API void* GetpIUAC(void) { return nullptr; }
QVUAC_API int KTO_File_Create4Vista(const char*) { return -1; }
QVUAC_API int KTO_File_Open4Vista(const char*, int) { return -1; }
QVUAC_API int KTO_File_Write4Vista(int, const void*, int) { return -1; }
QVUAC_API int KTO_File_Read4Vista(int, void*, int) { return -1; }
QVUAC_API int KTO_File_Close4Vista(int) { return -1; }
QVUAC_API int KTO_SeekFilePos4Vista(int, long, int) { return -1; }
QVUAC_API int KTO_File_Delete4Vista(const char*) { return 0; }
QVUAC_API int Do_GetFilePath4Vista(int, HWND, int, int, char*, char*) { return -1; }
