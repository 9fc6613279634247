// The key database's record-file readers over files anyone may have changed:
// the input is split into a certificate file and a key file, which every
// reader and the deletes (which rewrite them) then go through; the whole input
// is also a key-pair file, read by both listings (the CA filter rebuilds its
// issuer Name).
#include <NimbraCertMng_QM.h>
#include <plat/machine.h>
#include <plat/winpath.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/common.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "throwaway_root.h"

namespace {
void Put(const char* winpath, const uint8_t* p, size_t n) {
  auto h = plat::HostPath(winpath);
  if (!h) return;
  std::filesystem::create_directories(h->parent_path());
  std::ofstream(*h, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(p), std::streamsize(n));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseThrowawayMachineRoot();
  ZRQV30_Set_Key_DB_Directory("C:\\kdb\\");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t split = size_t(data[0]) * (size - 1) / 255;
  Put("C:\\kdb\\user.db", data + 1, split);
  Put("C:\\kdb\\key.db", data + 1 + split, size - 1 - split);
  int code = 0;
  char text[1024];
  char** names = nullptr;
  int n = 0;
  if (ZRQV30_Read_Cert_Index(2, &names, &n, 0, &code, text) == 0) {
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);
  }
  std::free(ZRQV30_Read_Cert(2, "", 0, &code, text));
  KeyDBCertRecord cert;
  ZRQV30_Read_Cert_Block(2, "x", &cert, 0, &code, text);
  const char id[16] = {};
  std::free(ZRQV30_Read_Key(id, 1, 0, &code, text));
  KeyDBKeyRecord key;
  ZRQV30_Read_Key_Block("", 0, &key, 0, &code, text);
  ZRQV30_Delete_Cert(2, "", 0, &code, text);
  ZRQV30_Delete_Key("", 0, &code, text);

  Put("C:\\zrca\\a\\certkey.rzb", data + 1, size - 1);
  FileCertPEMList* list = nullptr;
  if (ZRQV30_GetCertKeyFromFile("C:\\", &list, &code, text) == 0) ZRQV_FreeFileCertPEMList(list);
  static const uint8_t kName[] = {0x30, 0x0d, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55,
                                  0x04, 0x03, 0x0c, 0x02, 0x43, 0x41};
  KTO_BIN name{sizeof kName, const_cast<uint8_t*>(kName)};
  CANameNode node{&name, nullptr};
  for (int mode : {0, 1}) {
    list = nullptr;
    if (ZRQV30_GetAcceptableCertKeyFromFile(mode, &node, "CA,x:y", "C:\\", &list, &code, text) == 0)
      ZRQV_FreeFileCertPEMList(list);
  }
  return 0;
}
