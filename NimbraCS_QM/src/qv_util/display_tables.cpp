// The issuer and policy display tables of the certificate dialogs, filled by
// the page one row at a time.
#include <NimbraCS_QM.h>
#include <NimbraUI_QM.h>
#include <plat/guard.h>

namespace {

int Row(int (*set)(const char*, char*, const char*), const char* key, char* display, const char* extra) {
  return set(key, display, extra) == 0 ? 0 : -1;
}

}  // namespace

QVCS_API int QV_SetIssuerConvertTableFirst(QVSession*, const char* key, char* display, const char* extra) {
  return plat::Guarded(-1, [&] {
    InitIssuerConvertTable();
    return Row(SetIssuerConversion, key, display, extra);
  });
}

QVCS_API int QV_SetIssuerConvertTableNext(QVSession*, const char* key, char* display, const char* extra) {
  return plat::Guarded(-1, [&] { return Row(SetIssuerConversion, key, display, extra); });
}

QVCS_API int QV_SetIssuerConvertTableFinal(QVSession* session) {
  return plat::Guarded(-1, [&] {
    if (WriteIssuerTableFile() != 0) return -1;
    if (session) session->bIssuerTableSet = 1;
    SetConvertTableFlag(1, "TRUE");
    return 0;
  });
}

// The dialogs' policy table follows the dialogs' own language; the page's
// English flag names the table it fills.
QVCS_API int QV_SetPolicyConvertTableFirst(QVSession*, int, const char* key, char* display, const char* extra) {
  return plat::Guarded(-1, [&] {
    InitPolicyConvertTable();
    return Row(SetPolicyConversion, key, display, extra);
  });
}

QVCS_API int QV_SetPolicyConvertTableNext(QVSession*, const char* key, char* display, const char* extra) {
  return plat::Guarded(-1, [&] { return Row(SetPolicyConversion, key, display, extra); });
}

QVCS_API int QV_SetPolicyConvertTableFinal(QVSession*, int) { return 0; }
