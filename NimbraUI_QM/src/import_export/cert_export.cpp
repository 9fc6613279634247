// Export of a stored certificate to a PKCS #12 file. The plain keys exist only
// inside the toolkit's wiping buffers and the chain, released on every path.
#include "cert_export.h"

#include <tarvok/bin.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>
#include <tarvok/mem.h>
#include <tarvok/pkcs12_encode.h>

#include <cstring>

#include "zrqv_log.h"

namespace nimui {
namespace {

// Turns a stored certificate and its encrypted keys into one PKCS #12 file. ExportPFX decrypts the
// chosen keys through PlainKey, pairs them with their certificates in a linked chain of bags,
// encodes that chain in memory under the new password, and writes the path last, so a failed
// decryption or encoding never touches the file. Plain, Chain and FileBuffer own the toolkit's
// memory, so an early return releases whatever was built up to that point.
KTO_BIN TextBin(const char* s) {
  return KTO_BIN{static_cast<uint32_t>(s ? std::strlen(s) : 0),
                 reinterpret_cast<unsigned char*>(const_cast<char*>(s ? s : ""))};
}

// The decrypted key of one part, encoded plain into out.
int PlainKey(const unsigned char* key, int length, const char* keyPassword, KTO_BIN& out) {
  // A negative length becomes 0 before the cast, which would otherwise turn -1 into 4294967295
  // bytes.
  KTO_BIN encrypted{static_cast<uint32_t>(length > 0 ? length : 0), const_cast<unsigned char*>(key)};
  KTO_BIN password = TextBin(keyPassword);
  KTO_ENC_PRIVKEY_INFO info{};
  int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &encrypted, &password);
  if (rc == 0) rc = KTO_PKCS8_EncodePrivKeyInfo(&out, &info);
  // Runs whether or not the two steps above succeeded, since info may already hold the decrypted
  // key.
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  if (rc != 0) ZRQV_LOG(1, "[ExportPFX] Error Code[%d] : %s", rc, KTO_PKCS8_GetErrorReason(rc, 1));
  return rc;
}

struct Chain {
  KTO_PKCS12_BAG first{};
  ~Chain() { KTO_PKCS12_ResetParam(&first); }
};

struct Plain {
  KTO_BIN sign{}, km{};
  ~Plain() {
    KTO_BIN_Reset(&sign);
    KTO_BIN_Reset(&km);
  }
};

struct FileBuffer {
  KTO_BIN bin{};
  ~FileBuffer() { KTO_BIN_Reset(&bin); }
};

bool Present(const unsigned char* p, int length) { return p && length > 0; }

}  // namespace

int ExportPFX(const CertKeyDerData* data, const char* keyPassword, const char* path, const char* newPassword,
              int parts) {
  // keyPassword may be null: TextBin passes it on as a password of length 0.
  if (!data || !path || !newPassword) return KTO_PKCS12_ERR_ARGUMENT;
  Plain plain;
  // parts is a bit mask: 1 opens the signing key, 2 the km key, 3 both.
  if (parts & kExportSign) {
    if (int rc = PlainKey(data->pKey, data->nKeyLen, keyPassword, plain.sign); rc != 0) return rc;
  }
  if (parts & kExportKm) {
    if (int rc = PlainKey(data->pKmKey, data->nKmKeyLen, keyPassword, plain.km); rc != 0) return rc;
  }

  Chain chain;
  const bool signPair = plain.sign.length > 0 && Present(data->pCert, data->nCertLen);
  if (signPair) {
    if (KTO_BIN_Copy(&chain.first.privateKey, &plain.sign) != 0 ||
        KTO_BIN_Set(&chain.first.certificate, data->pCert, static_cast<uint32_t>(data->nCertLen)) != 0)
      return KTO_PKCS12_ERR_MEMORY;
    if (plain.km.length > 0 && Present(data->pKmCert, data->nKmCertLen)) {
      auto* second = static_cast<KTO_PKCS12_BAG*>(KTO_calloc(1, sizeof(KTO_PKCS12_BAG)));
      if (!second) return KTO_PKCS12_ERR_MEMORY;
      // Linked before it is filled: from here the Chain destructor reaches the second bag through
      // next, so a failed copy below can return without freeing it by hand.
      chain.first.next = second;
      if (KTO_BIN_Copy(&second->privateKey, &plain.km) != 0 ||
          KTO_BIN_Set(&second->certificate, data->pKmCert, static_cast<uint32_t>(data->nKmCertLen)) != 0)
        return KTO_PKCS12_ERR_MEMORY;
    }
  }

  FileBuffer file;
  KTO_BIN password = TextBin(newPassword);
  int rc = KTO_PKCS12_EncodePFXEx(&file.bin, KTO_PKCS12_PROTECT_PBES2_AES256, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, &password, &chain.first);
  if (rc != 0) {
    ZRQV_LOG(1, "[ExportPFX] Error Code(%d) : %s", rc, KTO_PKCS12_GetErrorReason(rc, 1));
    return rc;
  }
  rc = KTO_File_WriteBin(path, &file.bin);
  if (rc != 0) ZRQV_LOG(1, "[ExportPFX] Error Code(%d) : %s", rc, KTO_IO_GetErrorReason(rc, 1));
  return rc;
}

}  // namespace nimui
