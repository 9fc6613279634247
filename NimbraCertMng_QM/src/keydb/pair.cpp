// Storing a certificate with its private key: the key is opened and
// protected before either record is written, so a wrong password changes
// nothing.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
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
    if (ZRQV30_Write_Cert(2, nick.c_str(), certPem.c_str(), overwrite, nullptr, 0, code, text) != 0) return -1;
    return ZRQV30_Write_Key(id->data(), keyText.c_str(), nick.c_str(), 0, code, text);
  });
}
