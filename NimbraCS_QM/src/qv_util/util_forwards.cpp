// Exports that only pass a call on to the utility library.
#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>

QVCS_API int QV_GetEncPidStr(const char* text, char* out) { return ZRQV_GetEncPidStr(text, out); }
QVCS_API int QV_GetUserPCInfo(int flags, const char* separator, char* out) { return ZRQV_GetUserPCInfo(flags, separator, out); }
QVCS_API int QV_SetReaderICCard(const char* readerName) { return ZRQV_SetReaderICCard(readerName); }
QVCS_API DWORD QV_GetCurrentProcessId(void) { return ZRQV_GetCurrentProcessId(); }
