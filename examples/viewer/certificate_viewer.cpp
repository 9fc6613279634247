// The certificate dialogs library's certificate viewer on the screen, for a
// person to look at: the general page (validation, names, bank, validity and
// the PC time), the details page and the issuer's policy notice, over a
// certificate file of the host (DER or PEM). Run with NIMBRA_PRESENT=1 on a
// display (see examples/README.md).
//   certificate_viewer <certificate file> [1042|1033]
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <tarvok/bin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "certificate_viewer shows its dialogs on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: certificate_viewer <certificate file, DER or PEM> [1042|1033]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (!in && bytes.empty()) {
    std::fprintf(stderr, "certificate_viewer: cannot read %s\n", argv[1]);
    return 1;
  }
  const WORD language = WORD(argc > 2 ? std::atoi(argv[2]) : 1042);
  KTO_BIN file{uint32_t(bytes.size()), reinterpret_cast<unsigned char*>(bytes.data())};
  tarvok::OwnedBin fromPem;
  const bool pem = bytes.find("-----BEGIN") != std::string::npos;
  if (pem && KTO_PemToBin(&file, fromPem.get()) != 0) {
    std::fprintf(stderr, "certificate_viewer: %s holds no PEM certificate\n", argv[1]);
    return 1;
  }
  const int r = ZRGUI_Show_Certificate(language, 0, pem ? fromPem.get() : &file, nullptr, 0);
  if (r != 0) std::fprintf(stderr, "certificate_viewer: %s is no certificate the viewer can read\n", argv[1]);
  return r == 0 ? 0 : 1;
}
