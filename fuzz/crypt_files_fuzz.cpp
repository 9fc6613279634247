// The crypt service's readers of bytes from outside the process: key blobs
// handed to CryptImportKey, key-container files and system-store files (both
// kept on disk, where anything may have changed them).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <plat/machine.h>

#include "crypt_internal.h"

namespace {
char g_root[] = "/tmp/nimbra-fuzz-crypt-XXXXXX";
}

// A throwaway machine root for the run, removed at its end.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(g_root)) {
    setenv("NIMBRA_SYSROOT", g_root, 1);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_root, ec);
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 3;
  plat::ByteView rest(data + 1, size - 1);
  if (kind == 0) {
    if (auto c = plat::crypt::ParseContainer(rest)) {
      auto back = plat::crypt::SerializeContainer(*c);
      (void)plat::crypt::ParseContainer(back);
    }
    return 0;
  }
  if (kind == 1) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
    HCRYPTKEY key = 0;
    if (CryptImportKey(prov, rest.data(), DWORD(rest.size()), 0, 0, &key)) {
      DWORD n = 0;
      CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n);
      CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    return 0;
  }
  auto file = plat::MachineRoot() / "crypt" / "stores" / "FUZZ.sto";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(rest.data()), std::streamsize(rest.size()));
  HCERTSTORE s = CertOpenSystemStoreA(0, "FUZZ");
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c));) {
    HCRYPTPROV p = 0;
    DWORD spec = 0;
    BOOL free_it = FALSE;
    if (CryptAcquireCertificatePrivateKey(c, 0, nullptr, &p, &spec, &free_it)) CryptReleaseContext(p, 0);
  }
  CertCloseStore(s, 0);
  return 0;
}
