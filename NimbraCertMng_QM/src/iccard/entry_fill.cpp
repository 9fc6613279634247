/*
 * Turns one certificate and key set into slot e of the caller's list. FillStandardEntry trims file
 * padding, decodes the subject and measures the items before it clears the slot, because the
 * copying step has no size check of its own; then it copies the bytes and derives the texts from
 * the certificate. Nothing is held between calls, and the list's count is not changed here.
 */
#include "iccard/entry_fill.h"

#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/certinfo.h>
#include <tarvok/der.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <string>

#include "iccard/card_common.h"

namespace certmng::iccard {

namespace {

// A key-management half counts only when it is there and does not start with
// the zero byte a deleted file leaves.
bool Usable(std::span<const uint8_t> b) { return !b.empty() && b[0] != 0; }

template <size_t N>
bool Fits(std::span<const uint8_t> b, const unsigned char (&)[N]) {
  return b.size() <= N;
}

template <size_t N>
void Put(unsigned char (&field)[N], int32_t* length, std::span<const uint8_t> b) {
  if (!b.empty()) std::memcpy(field, b.data(), b.size());
  *length = static_cast<int32_t>(b.size());
}

}  // namespace

std::string FirstWord(const char* text) {
  std::string s(text);
  return s.substr(0, s.find(' '));
}

std::span<const uint8_t> TrimPadding(std::span<const uint8_t> der) {
  tarvok::der::Reader r(der);
  tarvok::der::Tlv t;
  if (!r.Next(t)) return der;
  auto rest = r.rest();
  // The result is a view into der, not a copy. A 1024-byte file with header 30 82 03 00 holds an
  // element of 4 + 768 = 772 bytes, and its 252 zero bytes are dropped; with one nonzero byte
  // among them the input comes back whole.
  return std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }) ? t.whole : der;
}

void ClearEntry(SmartCardCertList* l, int e) {
  // Keys, the random value and the password go through Wipe; the certificates hold no secret and
  // take a plain memset.
  plat::Wipe(l->keyDER[e], sizeof l->keyDER[e]);
  plat::Wipe(l->kmKeyDER[e], sizeof l->kmKeyDER[e]);
  plat::Wipe(l->extraDER[e], sizeof l->extraDER[e]);
  plat::Wipe(l->szCertPassword[e], sizeof l->szCertPassword[e]);
  std::memset(l->certDER[e], 0, sizeof l->certDER[e]);
  std::memset(l->kmCertDER[e], 0, sizeof l->kmCertDER[e]);
  l->nCertLen[e] = l->nKeyLen[e] = l->nKmCertLen[e] = l->nKmKeyLen[e] = l->nExtraLen[e] = 0;
  l->nCertForm[e] = 0;
  l->szSubjectDN[e][0] = l->szIssuerDN[e][0] = 0;
  l->szPolicy[e][0] = l->szSerial[e][0] = l->szExpireDate[e][0] = 0;
}

int FillStandardEntry(SmartCardCertList* l, int e, const PairView& given) {
  PairView p = given;
  p.cert = TrimPadding(p.cert);
  // A key read whole from its file carries the file's zero padding, which no
  // key decoder takes.
  p.key = TrimPadding(p.key);
  auto subject = SubjectOf(p.cert);
  if (!subject) return CERTMNG_ERR_CERT_DECODE;
  // Both halves must be usable. With a kmKey that starts with 0 the signing pair is listed alone,
  // and this is no error.
  const bool km = p.kmRead && Usable(p.kmCert) && Usable(p.kmKey);
  // Items the card gave that do not fit their fields are refused, never cut.
  if (!Fits(p.cert, l->certDER[e]) || !Fits(p.key, l->keyDER[e]) || !Fits(p.random, l->extraDER[e]) ||
      (km && (!Fits(p.kmCert, l->kmCertDER[e]) || !Fits(p.kmKey, l->kmKeyDER[e]))))
    return CERTMNG_ERR_ICCARD_READ;
  ClearEntry(l, e);
  if (!plat::FillField(l->szSubjectDN[e], *subject, plat::Overflow::Refuse)) return CERTMNG_ERR_ICCARD_READ;
  Put(l->certDER[e], &l->nCertLen[e], p.cert);
  Put(l->keyDER[e], &l->nKeyLen[e], p.key);
  if (km) {
    Put(l->kmCertDER[e], &l->nKmCertLen[e], p.kmCert);
    Put(l->kmKeyDER[e], &l->nKmKeyLen[e], p.kmKey);
  }
  if (!p.random.empty()) Put(l->extraDER[e], &l->nExtraLen[e], p.random);
  auto info = std::make_unique<KTO_CERT_INFO>();
  // When these details cannot be read their texts stay empty and the entry is still kept, unlike a
  // missing issuer below.
  if (KTO_ExtractCertInfo(0, nullptr, p.cert.data(), static_cast<int>(p.cert.size()), 1, info.get()) == 0) {
    plat::FillField(l->szPolicy[e], info->policyOID, plat::Overflow::Refuse);
    plat::FillField(l->szSerial[e], info->serial, plat::Overflow::Refuse);
    plat::FillField(l->szExpireDate[e], FirstWord(info->notAfter), plat::Overflow::Refuse);
  }
  auto issuer = IssuerOf(p.cert);
  if (!issuer) {
    ClearEntry(l, e);
    return CERTMNG_ERR_CERT_DECODE;
  }
  if (!plat::FillField(l->szIssuerDN[e], *issuer, plat::Overflow::Refuse)) {
    ClearEntry(l, e);
    return CERTMNG_ERR_ICCARD_READ;
  }
  // Set last: until then the form of the cleared slot is 0.
  l->nCertForm[e] = 1;
  return 0;
}

}  // namespace certmng::iccard
