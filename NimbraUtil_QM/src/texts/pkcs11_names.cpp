// PKCS#11 return values to the standard's names.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/text.h>

#include <cstring>

#include "lang_texts.h"
#include "pkcs11names/pkcs11_names.h"

UTIL_API int PKCS11_SetErrCodeMsg(unsigned long rv, const char*, int* outCode, char* outText) {
  if (outCode) *outCode = static_cast<int>(rv + 5000);
  if (!outText) return 0;
  if (rv == 0xE0) {  // no token: a text of the user's language, not the bare name
    if (const auto text = nimbra::texts::Find(20287)) plat::FillField({outText, nimbra::texts::kTextSize}, *text);
    return 0;
  }
  if (const char* name = certmng::Pkcs11NameOf(rv)) {
    std::strcpy(outText, name);
    return 0;
  }
  std::strcpy(outText, "[PKCS11] Unknown Error");
  return 0;
}
