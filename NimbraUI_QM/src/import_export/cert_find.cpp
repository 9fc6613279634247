// The find button: a PKCS#12 file is outside input, so it is decoded by the
// toolkit's bounded decoder, the password and every opened key live in
// wiping buffers, and a certificate or key that does not fit the record is
// refused rather than cut.
#include "cert_find.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>
#include <tarvok/mem.h>
#include <tarvok/pkcs12.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dialog_helpers.h"
#include "disk_fetch.h"
#include "frame.h"
#include "import_file.h"

namespace nimui {
namespace {

// Loads a certificate and its keys from a PKCS #12 file the user picks, and keeps them only if the
// issuer is on the caller's list. OnCommandFind asks for the file and the password, CertFindPFX
// creates the record and has FindPfx fill it, and AcceptedByCaText then judges the issuer and
// policy. Once the record exists, a failed decode or a refused issuer frees it and clears the
// caller's pointer. The size constants are the capacities of the record and text buffers, so they
// must agree with the buffers passed in.
constexpr int kCertBytes = 4096, kKeyBytes = 2048, kRandomBytes = 40, kPasswordBytes = 128, kTextBytes = 1024;
constexpr int kOriginPfx = 10;
constexpr int kNameType = 175;
constexpr int kPkcs11 = 8, kCloud = 12;

// cn, else ou, of a DN text.
std::string IssuerCommonName(const char* dn) {
  // UtilText owns the returned text, and ou is looked up when cn is missing. With neither, the
  // result is an empty string.
  UtilText v{ZRQV_GetRDNField(dn, "cn", 1)};
  if (!v) v.reset(ZRQV_GetRDNField(dn, "ou", 1));
  return v ? v.get() : "";
}

// Declared right after the chain it guards, so each later return in FindPfx releases the bags.
struct ChainReset {
  KTO_PKCS12_BAG* chain;
  ~ChainReset() { KTO_PKCS12_ResetParam(chain); }
};
struct KeyReset {
  KTO_ENC_PRIVKEY_INFO* info;
  ~KeyReset() { KTO_PKCS8_ResetEncPrivKeyInfo(info); }
};

// The bag's key, decoded, into the record's key buffer and key attribute.
int OpenKey(const KTO_BIN& stored, const KTO_BIN& password, unsigned char* key, int32_t* keyLen,
            CertKeyDerData& record) {
  KTO_ENC_PRIVKEY_INFO info{};
  KeyReset reset{&info};
  // The stored structure decides the route: a bag may hold an encrypted key, which needs the
  // password, or a plain one, which doesn't.
  int rc = KTO_PKCS8_IsEncPrivKeyInfo(&stored) ? KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &stored, &password)
                                               : KTO_PKCS8_DecodePrivKeyInfo(&info, &stored);
  if (rc != 0) return rc;
  // A missing key and one longer than 2048 bytes give the same code.
  if (!info.privateKey || !CopyRecordField(key, keyLen, kKeyBytes, info.privateKey->data,
                                           int32_t(info.privateKey->length)))
    return KTO_PKCS12_ERR_KEY_SIZE;
  // The attribute is optional. Without it the record's random value stays untouched, so one set by
  // the signing key survives a km key that has none.
  if (info.vidRandom && info.vidRandom->length &&
      !CopyRecordField(record.pRandom, &record.nRandomLen, kRandomBytes, info.vidRandom->data,
                       int32_t(info.vidRandom->length)))
    return KTO_PKCS12_ERR_KEY_SIZE;
  return 0;
}

int FindPfx(const char* password, const char* path, CertKeyDerData& record) {
  tarvok::OwnedBin file;
  if (int rc = ReadImportFile(file.get(), path); rc != 0) return rc;
  // A wiping, writable copy, because KTO_BIN takes a non-const pointer. It must outlive both
  // OpenKey calls, as pw only points into it.
  plat::SecureString pwText(password ? password : "");
  KTO_BIN pw{uint32_t(pwText.size()), reinterpret_cast<unsigned char*>(pwText.data())};
  KTO_PKCS12_BAG chain{};
  ChainReset reset{&chain};
  if (int rc = KTO_PKCS12_DecodePFXEx(&chain, file.get(), &pw, nullptr, nullptr, nullptr, nullptr, nullptr); rc != 0)
    return rc;

  auto info = std::make_unique<KTO_CERT_INFO>();
  const KTO_PKCS12_BAG* signBag = nullptr;
  const KTO_PKCS12_BAG* kmBag = nullptr;
  for (const KTO_PKCS12_BAG* b = &chain; b; b = b->next) {
    const KTO_BIN& cert = b->certificate;
    // A bag whose certificate can't be read is passed over, so it doesn't spoil the others.
    if (KTO_ExtractCertInfo(0, nullptr, cert.data, int(cert.length), 1, info.get()) != 0) continue;
    const std::string_view usage(info->keyUsage);
    // Signing is the default: a certificate goes to the km side when its usage names
    // keyEncipherment without digitalSignature. Both together, or neither, count as signing.
    const bool signing = usage.find("digitalSignature") != std::string_view::npos ||
                         usage.find("keyEncipherment") == std::string_view::npos;
    unsigned char* to = signing ? record.pCert : record.pKmCert;
    int32_t* toLen = signing ? &record.nCertLen : &record.nKmCertLen;
    // A certificate over 4096 bytes ends the whole find. When two bags are of one kind, the later
    // replaces the earlier, and the bag pointer moves with the bytes so that certificate and key
    // stay a pair.
    if (!CopyRecordField(to, toLen, kCertBytes, cert.data, int32_t(cert.length))) return KTO_PKCS12_ERR_CERT_SIZE;
    (signing ? signBag : kmBag) = b;
  }
  const KTO_PKCS12_BAG* named = signBag ? signBag : kmBag;
  if (!named) return KTO_PKCS12_ERR_NO_PAIR;
  // Read again because info holds whatever the loop looked at last, which may be the other
  // certificate or one that failed.
  if (int rc = KTO_ExtractCertInfo(0, nullptr, named->certificate.data, int(named->certificate.length), 1, info.get());
      rc != 0)
    return rc;
  plat::FillField(std::span(record.szSubjectDN), info->subjectDN);
  plat::FillField(std::span(record.szIssuerDN), info->issuerDN);
  plat::FillField(std::span(record.szPolicy), info->policyOID);
  record.nOrigin = kOriginPfx;
  // The key-management key's attribute replaces the signing key's.
  if (signBag) {
    if (int rc = OpenKey(signBag->privateKey, pw, record.pKey, &record.nKeyLen, record); rc != 0) return rc;
  }
  if (kmBag) {
    if (int rc = OpenKey(kmBag->privateKey, pw, record.pKmKey, &record.nKmKeyLen, record); rc != 0) return rc;
  }
  return 0;
}

// The filter text built from the CA list of DER names: cn (else ou) of each
// name that decodes, separated by ",".
std::string FilterFromNames(const CANameNode* node) {
  std::string filter;
  for (; node; node = node->next) {
    void* pdu = nullptr;
    if (!node->name || KTO_ASN_DecodePDU(&pdu, node->name, kNameType) != 0) continue;
    char* text = nullptr;
    const int rc = KTO_ExtractRDN(0, static_cast<const KTO_Name*>(pdu), &text);
    // Released before rc is tested, so a name that yields no text doesn't leak its decoded form.
    KTO_ASN_FreePDU(pdu, kNameType);
    if (rc != 0 || !text) continue;
    std::string name = IssuerCommonName(text);
    KTO_free(text);
    if (!filter.empty()) filter += ',';
    filter += name;
  }
  return filter;
}

void SetError(int code, char* errorText) { ZRQV_SetErrCodeMsg(code, nullptr, nullptr, errorText); }
void SetText(int textId, char* errorText) {
  // errorText may be null, but otherwise must have room for 1024 bytes.
  if (errorText) plat::FillField(std::span(errorText, kTextBytes), UiText(textId));
}

}  // namespace

int AcceptedByCaText(const char* filterText, const char* issuerName, const char* policy) {
  std::string_view filter(filterText ? filterText : "");
  // An empty filter sets no restriction, so it accepts any issuer.
  if (filter.empty()) return 0;
  const std::string_view issuer(issuerName ? issuerName : "");
  const std::string_view pol(policy ? policy : "");
  for (;;) {
    const size_t comma = filter.find(',');
    std::string_view token = filter.substr(0, comma);
    // A quick test for the name anywhere in the token; the comparison below then requires
    // equality, so issuer "Alpha" passes over the token "Alpha2".
    if (token.find(issuer) != std::string_view::npos) {
      const size_t colon = token.find(':');
      if (token.substr(0, colon) == issuer) {
        // A token is a name, optionally followed by a colon and policies. With "Alpha:1.2.3,Beta",
        // issuer "Beta" passes under any policy, while "Alpha" passes with 1.2.3. The first token
        // with the exact name decides: "Alpha" with policy 9.9 gets -2 without a look at later
        // tokens.
        if (colon == std::string_view::npos || token.substr(colon + 1).find(pol) != std::string_view::npos) return 0;
        return -2;
      }
    }
    // The last token has no comma after it. The loop ends here even after a trailing comma, which
    // leaves one empty token.
    if (comma == std::string_view::npos) return -2;
    filter.remove_prefix(comma + 1);
  }
}

namespace {

// A refused certificate is not left as the choice.
void DropRecord(CertKeyDerData** out) {
  ZRQV_FreeCertKeyDerData(*out);
  *out = nullptr;
}

}  // namespace

int CertFindPFX(const char* password, const char* path, char*, CertKeyDerData** out) {
  if (!out) return -1;
  if (ZRQV_InitCertKeyDerData(out) != 0 || !*out) return KTO_PKCS12_ERR_MEMORY;
  CertKeyDerData& record = **out;
  // The record carries the password next to the keys that OpenKey stores decoded, so whoever
  // receives it holds both in the clear.
  plat::FillField(std::span(record.szPassword), password ? password : "");
  const int rc = FindPfx(password, path, record);
  // A failed find hands nothing back: the next find would otherwise replace
  // the pointer and lose the record.
  if (rc != 0) DropRecord(out);
  return rc;
}

int OnCommandFind(HWND dialog, char* errorText, char* password, SelectUserCertState* state) {
  // These two locations are turned away before any dialog opens.
  if (state->certLocation == kPkcs11 || state->certLocation == kCloud) {
    SetText(20002, errorText);
    return -1;
  }
  char path[260] = "";
  if (OpenImportFile(dialog, 1, path, 0) != 0) {
    SetError(ZRQV_ERR_FILE_DIALOG_CANCELLED, errorText);
    return -1;
  }
  // The entry is limited to 127 bytes of a zeroed 128-byte buffer, which leaves the final zero in
  // place.
  plat::SecureBytes typed(kPasswordBytes, 0);
  char* entry = reinterpret_cast<char*>(typed.data());
  if (ZRGUI_Get_PWD_Single(ZRQV_GetLanguage(), dialog, 6, nullptr, entry, kPasswordBytes - 1) != 1) {
    SetError(ZRQV_ERR_CANCELLED, errorText);
    return -1;
  }
  // When given, the caller's buffer must hold 128 bytes. That copy is the caller's to clear,
  // unlike typed, which wipes itself.
  if (password) plat::FillField(std::span(password, kPasswordBytes), entry);
  const int rc = CertFindPFX(entry, path, errorText, state->ppCertKeyDerData);
  if (rc != 0) {
    // A wrong password and an oversized file have texts of their own and other failures share one;
    // the caller still gets the exact code.
    SetText(rc == KTO_PKCS12_ERR_PASSWORD ? 10081 : rc == KTO_ERR_IO_TOO_LARGE ? 10126 : 10085, errorText);
    return rc;
  }
  const CertKeyDerData& record = **state->ppCertKeyDerData;
  const std::string issuer = IssuerCommonName(record.szIssuerDN);
  // The length is bounded by the array, so a list that fills it without a terminating zero is
  // still read correctly.
  std::string filter(state->strCAList, strnlen(state->strCAList, sizeof state->strCAList));
  if (filter.empty()) {
    // Having neither a filter text nor a name list is a refusal. It has to be caught here, because
    // AcceptedByCaText would accept the empty filter.
    if (!state->caDNList) {
      DropRecord(state->ppCertKeyDerData);
      SetError(ZRQV_ERR_NOT_ACCEPTED, errorText);
      return -2;
    }
    // Names that do not decode are skipped; none left accepts, as an empty
    // filter does.
    filter = FilterFromNames(state->caDNList);
  }
  if (AcceptedByCaText(filter.c_str(), issuer.c_str(), record.szPolicy) != 0) {
    DropRecord(state->ppCertKeyDerData);
    SetError(ZRQV_ERR_NOT_ACCEPTED, errorText);
    return -2;
  }
  return 0;
}

}  // namespace nimui
