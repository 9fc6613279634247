// The signing certificate selection dialog for a person, over the media of the
// machine root in force: choose a certificate, type its password, and the
// program prints what came back. Run with NIMBRA_PRESENT=1 on a display (see
// examples/README.md).
//   sign_dialog [1042|1033] [location option bits, e.g. 0x8030] [first location]
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "sign_dialog shows its dialog on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  const WORD language = WORD(argc > 1 ? std::atoi(argv[1]) : 1042);
  const int options = argc > 2 ? int(std::strtol(argv[2], nullptr, 0)) : 0;
  int location = argc > 3 ? std::atoi(argv[3]) : 0;
  char cspName[256] = "", filePath[1024] = "";
  CertKeyDerData* record = nullptr;
  const int result = ZRGUI_Select_Cert_SignEx(language, 0, "", nullptr, nullptr, nullptr, 0, 1, 3, 3, nullptr, nullptr,
                                              nullptr, cspName, &record, filePath, &location, 0, nullptr, options,
                                              nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 1, 1,
                                              1);
  std::printf("result %d, location %d\n", result, location);
  if (record) {
    // Names and sizes only: the key and its password stay unprinted.
    std::printf("subject %s\nissuer %s\ncertificate %d bytes, key %d bytes, random value %d bytes\n",
                record->szSubjectDN, record->szIssuerDN, int(record->nCertLen), int(record->nKeyLen),
                int(record->nRandomLen));
    ZRQV_FreeCertKeyDerData(record);
  }
  return result == 0 ? 0 : 1;
}
