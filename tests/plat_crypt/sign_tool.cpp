// Signs its second argument (text) with the signature key of the container
// named first, SHA-1, on the machine root in force; prints the signature in
// hex, as CryptoAPI hands it out (little-endian).
#include <plat/crypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  if (!CryptAcquireContextA(&prov, argv[1], nullptr, PROV_RSA_FULL, 0)) return 3;
  if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) return 4;
  if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(argv[2]), DWORD(std::strlen(argv[2])), 0)) return 5;
  DWORD n = 0;
  if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &n)) return 6;
  std::vector<BYTE> sig(n);
  if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) return 7;
  for (DWORD i = 0; i < n; ++i) std::printf("%02x", sig[i]);
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  return 0;
}
