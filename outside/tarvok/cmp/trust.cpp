#include "cmp/trust.h"

#include <tarvok/io.h>
#include <tarvok/bin.h>

#include <openssl/x509.h>
#include <plat/fs.h>
#include <plat/registry.h>
#include <plat/system.h>

namespace tarvok::cmp {

std::string TrustStoreFolder() {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Tarvok", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char buf[1024] = {};
    DWORD type = 0, size = sizeof buf - 1;
    LONG rc = RegQueryValueExA(key, "CmpTrustStore", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && buf[0]) return std::string(buf);
  }
  char pf[1024] = {};
  DWORD n = GetEnvironmentVariableA("ProgramFiles", pf, sizeof pf);
  std::string base = (n > 0 && n < sizeof pf) ? std::string(pf, n) : std::string("C:\\Program Files");
  return base + "\\Brenmoor\\CertStorage";
}

X509_STORE* LoadTrustStore(const std::string& folder) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  std::string root = folder + "\\root";
  WIN32_FIND_DATAA fd{};
  HANDLE h = FindFirstFileA((root + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return store;
  do {
    std::string name = fd.cFileName;
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == "." || name == "..") continue;
    OwnedBin der;
    if (KTO_File_ReadBin(der.get(), (root + "\\" + name + "\\cert.der").c_str()) != 0) continue;
    const unsigned char* p = der.view().data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.view().size()));
    if (!cert) continue;
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return store;
}

}  // namespace tarvok::cmp
