// File signing's inner steps, reached by the verify and multi-file flows and
// by the white-box tests.
#pragma once
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/cms.h>

namespace util {

// A signing context that knows its caller's session record: the PKI core
// hands the context back to the certificate provider.
struct SignContext {
  KTO_CMS_CTX ctx{};
  FileSessionInfo* session = nullptr;
  int* errCode = nullptr;
  char* errText = nullptr;
};

// Key kind and key context of a certificate location (3 CSP, 8/12 PKCS#11).
void SetKeyKind(KTO_CMS_CTX* ctx, const FileSessionInfo* session);
// True when the location's keys stay in their medium.
bool KeyInMedium(int certLocation);

// CA and root certificates, and with FILE_SIGN_ATTACH_CRL the CRL and ARL, of
// the signer: from the stores, else the directory. Outputs are new KTO_BINs
// (KTO_BIN_Free) or stay null. 0 or -1 with the code and reason text.
int _do_set_certset(KTO_BIN** ca, KTO_BIN** root, KTO_BIN** crl, KTO_BIN** arl, int signOption, KTO_BIN* cert,
                    int* errCode, char* errText);
// 1 with the found certificate's subject DN in name (1,024 bytes) when the
// signed data's certificate set holds one of the same issuer and serial.
int _CheckSameSignerCert(KTO_CMS_SIGNED_DATA* signedData, KTO_BIN* cert, char* name);
// The certificate provider of multi-signer mode: one more signer from the
// certificate choice. 0, or the choice's negative result.
int _do_next_signer(KTO_CMS_CTX* ctx, KTO_BIN* key, KTO_BIN* cert, KTO_BIN* ca, KTO_BIN* root, KTO_BIN* crl,
                    KTO_BIN* arl, int one);

}  // namespace util
