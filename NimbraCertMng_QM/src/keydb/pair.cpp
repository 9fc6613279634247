// Storing a certificate with its private key: the key is opened and
// protected, and both records are built and checked against their fields,
// before either file is touched; the two records are then written as one
// change, so a key too long for its record (a 3,072-bit key) or a failing
// write leaves the entry it would replace whole.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/pkcs8.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "helpers/helpers.h"
#include "keydb/db.h"
#include "keydb/protect.h"
#include "keydb/records.h"

using namespace certmng::keydb;

CERTMNG_API int ZRQV30_PutCertKeyToHard(const KTO_BIN* cert, const KTO_BIN* key, const char* password, int overwrite,
                                        int* code, char* text) {
  return plat::Guarded(-1, [&] {
    if (!cert || !cert->data || !key || !key->data) return -1;
    tarvok::OwnedBin pem;
    if (KTO_BinToPem(cert, "CERTIFICATE", pem.get()) != 0 || pem.empty()) return -1;
    std::string certPem(reinterpret_cast<const char*>(pem.view().data()), pem.view().size());
    auto id = KeyIdOf(certPem);
    if (!id) return -1;
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get()) != 0) return -1;
    std::string nick = CutNick(FirstCn(info->subjectDN) + " - " + FirstCn(info->issuerDN));
    std::string keyText = KeyText(*key, password);
    if (keyText.empty()) return -1;
    plat::SecureBytes issuer;
    if (!IssuerField(certPem, issuer)) return Fail(CERTMNG_ERR_KEYDB_CERT_DECODE, {}, code, text);
    if (certPem.size() >= kCertPemField || keyText.size() >= kKeyPemField)
      return Fail(CERTMNG_ERR_INVALID_ARGUMENT, {}, code, text);
    const Record certRec = BuildCert(nick, issuer, certPem), keyRec = BuildKey(id->data(), nick, keyText);
    plat::Wipe(keyText.data(), keyText.size());
    if (!overwrite) {
      // The question of the certificate writer, asked before anything is written.
      char* stored = ZRQV30_Read_Cert(2, nick.c_str(), 0, nullptr, nullptr);
      const bool exists = stored != nullptr;
      std::free(stored);
      if (exists && !AskYesNo(nimbra::texts::Load(kQuestionText), kQuestionCaption))
        return Fail(CERTMNG_ERR_KEYDB_WRITE, nick, code, text);
    }
    return WritePair(&certRec, keyRec, 0, 0, code, text);
  });
}
