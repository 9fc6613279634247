// A certificate and its keys deleted from the hard-disk stores after the user
// confirms.
#include <NimbraCertMng_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cert_install/common.h"
#include "qv_common/errors.h"

namespace qvcs::install {
namespace {

constexpr int kProfileStoreType = 5, kErrArgument = -851;
constexpr size_t kQuestionSize = 2048;

// The stores in order, each asked only while the one before did not hold the entry.
int DeleteChain(QVSession* s, const char* dn, const WCHAR* wdn, const char* profile, bool bridged) {
  int* code = &s->nErrCode;
  char* text = s->szErrMsg;
  int rc = bridged ? ZRQV_DeleteCertKeyFromHard4Vista(dn, wdn, profile, code, text)
                   : ZRQV_DeleteCertKeyFromHard(dn, wdn, code, text);
  if (rc != 0 && *code == CERTMNG_ERR_DELETE_FAILED)
    rc =
        bridged ? ZRQV_DeleteCertKeyFromHard_PRI4Vista(dn, code, text) : ZRQV_DeleteCertKeyFromHard_PRI(dn, code, text);
  if (rc != 0 && *code == CERTMNG_ERR_DELETE_FAILED)
    rc = bridged ? ZRQV30_DeleteCertKeyFromHard4Vista(2, dn, code, text)
                 : ZRQV30_DeleteCertKeyFromHard(2, dn, code, text);
  return rc == 0 ? 0 : -1;
}

int DeleteCertificate(QVSession* s, const char* dn, const WCHAR* wdn) {
  // The stores name the entry from the UTF-16 DN when it is given: one that
  // differs from the DN the question shows would delete another certificate.
  // Compared in the code page, the form of the question: a character the code
  // page cannot hold stands as '?' in both.
  if (wdn && plat::Utf16ToAnsi(wdn) != std::string_view(dn)) {
    SetErrorCodeMsg(s, 0, kErrArgument, nullptr);
    return -1;
  }
  // A question too long for its text would hide part of the subject the user
  // confirms: such a call is refused, nothing is deleted.
  const std::string intro = TextOf(kTextDeleteQuestion);
  const int needed = std::snprintf(nullptr, 0, "%s\n\n[%s]\n", intro.c_str(), dn);
  if (needed < 0 || static_cast<size_t>(needed) >= kQuestionSize) {
    SetErrorCodeMsg(s, 0, kErrDelete, nullptr);
    return -1;
  }
  char question[kQuestionSize];
  std::snprintf(question, sizeof question, "%s\n\n[%s]\n", intro.c_str(), dn);
  if (MessageBoxA(s->hParentWnd, question, TextOf(kCaptionDelete).c_str(), MB_SYSTEMMODAL | MB_YESNO) != IDYES) {
    SetErrorCodeMsg(s, 0, kErrDelete, nullptr);
    return -1;
  }
  char profile[MAX_PATH] = {};
  if (CheckVista(0) == 1) {
    qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
    if (ZRQV_DeleteCertKeyFromHardEx(dn, wdn, kProfileStoreType, profile, &s->nErrCode, s->szErrMsg) == 0) return 0;
  }
  if (CheckVista(1) == 1) {
    qvuac::BridgeSession broker;
    if (!broker.Ensure()) {
      SetErrorCodeMsg(s, 0, kErrDelete, nullptr);
      return -1;
    }
    return DeleteChain(s, dn, wdn, profile, true);
  }
  return DeleteChain(s, dn, wdn, profile, false);
}

}  // namespace
}  // namespace qvcs::install

QVCS_API int QV_DeleteCertificate(QVSession* s, char* szSubjectDN, const WCHAR* wszSubjectDN) {
  return plat::Guarded(-1, [&] {
    if (!s || !szSubjectDN) return -1;
    return qvcs::install::DeleteCertificate(s, szSubjectDN, wszSubjectDN);
  });
}
