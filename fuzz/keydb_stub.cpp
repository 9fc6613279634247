// What the record-file readers reach outside their folder, answered plainly:
// the fuzz build has neither the PKI core nor the utility library.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>

#include <string>
#include <string_view>

#include "binding/binding.h"
#include "keydb/protect.h"

namespace certmng {
int qvCertMng_SetErrCodeMsg(int code, const char*, int* outCode, char* outText) {
  if (outCode) *outCode = code;
  if (outText) outText[0] = 0;
  return code;
}
}  // namespace certmng
WORD ZRQV_GetLanguage(void) { return 1042; }
int ZRQV_LoadString(int, HWND, int, int, char* out, unsigned size) {
  if (out && size) out[0] = 0;
  return 0;
}
int KTO_PemToBin(const KTO_BIN*, KTO_BIN*) { return -1; }

namespace certmng::keydb {
std::string EncryptCert(std::string_view, std::string_view) { return {}; }
}  // namespace certmng::keydb
