// Keys in a CSP: the container's signature key, generation, the public key
// blob, the certificate kept with a key, RSA encryption and decryption.
#include <plat/guard.h>
#include <plat/secure.h>

#include <vector>

#include "csp/csp_internal.h"
#include "frame/frame.h"

using namespace oskel::csp;

namespace {

using GetUserKeyFn = BOOL(HCRYPTPROV, DWORD, HCRYPTKEY*);

// CryptGenKey takes the modulus size from the upper 16 bits, and 0x0400 is 1,024. The low bit is
// CRYPT_EXPORTABLE.
constexpr DWORD kKeyFlags = 0x04000001;  // 1,024-bit modulus, exportable

}  // namespace

// Only the AT_SIGNATURE pair is looked up, so a pair generated with key use 1 is not found here.
// The handle belongs to the caller, who gives it back through CSP_DestroyKey. A null provider, a
// missing function and a container without a signature key all answer 0.
OSKEL_API HCRYPTKEY CSP_GetKeyFromCSP(HCRYPTPROV provider) {
  return plat::Guarded<HCRYPTKEY>(0, [&]() -> HCRYPTKEY {
    if (!provider) return 0;
    Lib lib("advapi32");
    auto get = lib.Fn<GetUserKeyFn>("CryptGetUserKey");
    HCRYPTKEY key = 0;
    return (get && get(provider, AT_SIGNATURE, &key)) ? key : 0;
  });
}

OSKEL_API HCRYPTKEY CSP_GetKeyFromCSP1(HCRYPTPROV provider) { return CSP_GetKeyFromCSP(provider); }

OSKEL_API BOOL CSP_DestroyKey(HCRYPTKEY key) {
  return plat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    Lib lib("advapi32");
    auto destroy = lib.Fn<BOOL(HCRYPTKEY)>("CryptDestroyKey");
    return destroy ? destroy(key) : FALSE;
  });
}

// Key use 0 makes a signature pair and 1 an exchange pair; other values are refused. On success
// the caller owns both the key handle and the KTO_calloc copy of the container name. On failure
// *containerName is left unwritten.
OSKEL_API HCRYPTKEY CSP_GenerateRSAKeyPair(HCRYPTPROV provider, int keyUse, char** containerName) {
  return plat::Guarded<HCRYPTKEY>(0, [&]() -> HCRYPTKEY {
    if (keyUse != 0 && keyUse != 1) return 0;
    Lib lib("advapi32");
    auto gen = lib.Fn<BOOL(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*)>("CryptGenKey");
    auto get = lib.Fn<BOOL(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD)>("CryptGetProvParam");
    // Checked before the key is made, because destroying a key handle later does not take the pair
    // out of its container.
    if (!gen || !get || !containerName) return 0;
    HCRYPTKEY key = 0;
    if (!gen(provider, keyUse == 0 ? AT_SIGNATURE : AT_KEYEXCHANGE, kKeyFlags, &key)) return 0;
    // A key whose container cannot be named goes back: the caller gets no handle to release.
    auto drop = [&] {
      if (auto destroy = lib.Fn<BOOL(HCRYPTKEY)>("CryptDestroyKey")) destroy(key);
      return HCRYPTKEY(0);
    };
    char name[kParamBuffer] = {};
    // One byte of the zeroed buffer is held back, so the name stays terminated even when the
    // provider fills all the room it was offered. The copy below gets n + 1 zeroed bytes for the
    // same reason.
    DWORD n = sizeof name - 1;
    if (!get(provider, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0)) return drop();
    auto* copy = static_cast<char*>(KTO_calloc(n + 1, 1));
    if (!copy) return drop();
    std::memcpy(copy, name, n);
    *containerName = copy;
    OSKEL_TRACE(2, "[CSP_GenerateRSAKeyPair] key use %d", keyUse);
    return key;
  });
}

// Splits the PUBLICKEYBLOB into three KTO allocations the caller owns: the 8-byte blob header, the
// 12-byte RSAPUBKEY and the modulus. The modulus keeps CryptoAPI's little-endian order.
OSKEL_API int CSP_ExportRSAKeyPair(HCRYPTPROV provider, HCRYPTKEY key, void** blobHeader, void** rsaPubKey,
                                   unsigned char** modulus) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!provider || !key || !blobHeader || !rsaPubKey || !modulus) return -1;
    Lib lib("advapi32");
    auto exp = lib.Fn<BOOL(HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*)>("CryptExportKey");
    if (!exp) return -1;
    DWORD n = 0;
    // A call without a buffer only asks for the size. Anything under 20 bytes cannot hold the two
    // fixed headers (8 + 12).
    if (!exp(key, 0, PUBLICKEYBLOB, 0, nullptr, &n) || n < 20) return -1;
    std::vector<uint8_t> blob(n);
    if (!exp(key, 0, PUBLICKEYBLOB, 0, blob.data(), &n) || n < 20) return -1;
    plat::ByteReader r(blob.data(), n);
    uint32_t bits = 0;
    plat::ByteView head, pub, mod;
    if (!r.Bytes(8, head) || !r.Bytes(12, pub)) return -1;
    // The bit length follows the 4-byte magic in RSAPUBKEY. A value of 1,024 gives a modulus of
    // 128 bytes, so such a blob is 8 + 12 + 128 = 148 bytes, and a shorter one fails at the next
    // read.
    plat::ByteReader(pub.subspan(4)).U32LE(bits);
    if (!r.Bytes(bits / 8, mod)) return -1;
    unsigned char* h = MallocCopy(head.data(), head.size());
    unsigned char* p = MallocCopy(pub.data(), pub.size());
    unsigned char* m = MallocCopy(mod.data(), mod.size());
    // The outputs are written only once all three copies exist, so a failure never leaves the
    // caller with part of a key.
    if (!h || !p || !m) {
      KTO_free(h);
      KTO_free(p);
      KTO_free(m);
      return -1;
    }
    *blobHeader = h;
    *rsaPubKey = p;
    *modulus = m;
    return 0;
  });
}

OSKEL_API int CSP_GetCertificateByKey(HCRYPTPROV, HCRYPTKEY key, unsigned char** out, int* outLength) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!out || !outLength) return -1;
    Lib lib("advapi32");
    auto get = lib.Fn<GetKeyParamFn>("CryptGetKeyParam");
    if (!get) return -1;
    DWORD n = 0;
    // The first call asks for the size; a key that has no certificate stored with it ends here
    // with -1.
    if (!get(key, KP_CERTIFICATE, nullptr, &n, 0) || n == 0) return -1;
    std::vector<uint8_t> cert(n);
    if (!get(key, KP_CERTIFICATE, cert.data(), &n, 0)) return -1;
    unsigned char* copy = MallocCopy(cert.data(), n);
    if (!copy) return -1;
    *out = copy;
    *outLength = int(n);
    return 0;
  });
}

OSKEL_API BOOL CSP_CryptSetKeyParam(HCRYPTKEY key, int param, const void* data, int flags) {
  return plat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    Lib lib("advapi32");
    auto set = lib.Fn<BOOL(HCRYPTKEY, DWORD, const BYTE*, DWORD)>("CryptSetKeyParam");
    return set ? set(key, DWORD(param), static_cast<const BYTE*>(data), DWORD(flags)) : FALSE;
  });
}

// Encrypts in place: dataLength goes in as the plaintext length and comes back as the ciphertext
// length, so bufferLength must leave room for the growth. The ciphertext is left in the byte order
// CryptoAPI produces.
OSKEL_API BOOL CSP_CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                                DWORD* dataLength, DWORD bufferLength) {
  return plat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    Lib lib("advapi32");
    auto enc = lib.Fn<BOOL(HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD)>("CryptEncrypt");
    return enc ? enc(key, hash, final, flags, data, dataLength, bufferLength) : FALSE;
  });
}

// Decrypts in place, so the caller's data is overwritten with the plaintext even when a copy is
// also asked for. Without out or outLength the call still decrypts, but the new length is not
// reported.
OSKEL_API BOOL CSP_CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, int dataLength,
                                unsigned char** out, int* outLength) {
  return plat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    Lib lib("advapi32");
    auto dec = lib.Fn<BOOL(HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*)>("CryptDecrypt");
    if (!dec || dataLength < 0) return FALSE;
    DWORD n = DWORD(dataLength);
    BOOL ok = dec(key, hash, final, flags, data, &n);
    if (!ok || !out || !outLength) return ok;
    // An empty plaintext still gets a one-byte allocation, which lets the caller tell it from a
    // failure by the pointer.
    auto* copy = static_cast<unsigned char*>(KTO_calloc(n ? n : 1, 1));
    if (!copy) return FALSE;
    if (n) std::memcpy(copy, data, n);
    *out = copy;
    *outLength = int(n);
    return ok;
  });
}
