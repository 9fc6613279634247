// The exported text helpers. The trims, conversions and DN reading are the
// certificate manager's own helpers: this library carries copies of them, as
// the two libraries are loaded apart.
#include <NimbraUtil_QM.h>
#include <plat/guard.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <program_files.h>

#include "helpers/helpers.h"

using namespace certmng;

UTIL_API void trim(char* text) { qvCertMng_RTrim(text); }
UTIL_API void trimW(WCHAR* text) { qvCertMng_RTrimW(text); }
UTIL_API void trim_leading(char* text) { qvCertMng_LTrim(text); }
UTIL_API void trim_leadingW(WCHAR* text) { qvCertMng_LTrimW(text); }
UTIL_API void reverse(char* text) { qvCertMng_Reverse(text); }

UTIL_API char* xWideCharToMultiByte(const WCHAR* text) {
  return plat::Guarded<char*>(nullptr, [&] { return qvCertMng_ToMultiByte(text); });
}
UTIL_API WCHAR* xMultiByteToWideChar(const char* text) {
  return plat::Guarded<WCHAR*>(nullptr, [&] { return qvCertMng_ToWideChar(text); });
}
UTIL_API char* ZRQV_GetRDNField(const char* dn, const char* attr, int n) {
  return plat::Guarded<char*>(nullptr, [&] { return qvCertMng_GetDNValue(dn, attr, n); });
}
UTIL_API WCHAR* ZRQV_GetRDNFieldW(const WCHAR* dn, const WCHAR* attr, int n) {
  return plat::Guarded<WCHAR*>(nullptr, [&] { return qvCertMng_GetDNValueW(dn, attr, n); });
}
UTIL_API void ZRQV_Free(void* memory) { std::free(memory); }

UTIL_API int ZRQV_ExtractCertInfo(const char* certText, KTO_CERT_INFO* out) {
  return plat::Guarded(-1, [&] { return qvCertMng_GetCertInfoFromPEM(certText, out); });
}

// Nick names of any length are split whole: the text is never copied into a
// fixed work buffer.
UTIL_API char* ZRQV30_Get_Item_From_Nickname(const char* nickName, int item) {
  return plat::Guarded<char*>(nullptr, [&] { return qvCertMng_SplitNickName(item, nickName); });
}

UTIL_API void GetProgramFilesDir(char* out) { zrqv::ProgramFilesPath(out); }
UTIL_API int IsUnicodeSupported(void) { return certmng::IsUnicodeSupported(); }
