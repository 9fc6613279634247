// The CA classification's DN tables and certificate inspections.
#include "ca_tables.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include <tarvok/bin.h>
#include <tarvok/hex.h>
#include <tarvok/mem.h>

namespace util::trust {
namespace {

// Adjacent literals join at compile time, so this tail needs its leading comma to part it from the
// cn.
#define KISA_CENTRAL ",ou=Korea Certification Authority Central,o=KISA,c=KR"
// Positions matter here and in the other tables: FindIn returns an entry's place counted from 1,
// so an insertion or reordering changes the numbers of the entries after it.
constexpr const char* kNationalRoots[] = {
    "cn=CertRSA01,ou=ROOTCA,o=KISA,c=KR", "cn=KISA RootCA 1" KISA_CENTRAL, "cn=KISA RootCA 4" KISA_CENTRAL,
    "cn=KISA Test RootCA 4" KISA_CENTRAL, "cn=Kisa Test RootCA 5" KISA_CENTRAL};
#undef KISA_CENTRAL

constexpr const char* kGovernmentRoots[] = {"cn=Root CA,ou=GPKI,o=Government of Korea,c=KR",
                                            "cn=GPKIRootCA,ou=GPKI,o=Government of Korea,c=KR",
                                            "cn=GPKIRootCA1,ou=GPKI,o=Government of Korea,c=KR"};

constexpr const char* kDefenceCas[] = {"cn=MND CA,ou=MPKI,o=Ministry of National Defense,c=KR",
                                       "cn=MMACA001,ou=MPKI,o=Government of Korea,c=Kr", "cn=mpki ca,o=brenmoor,c=kr",
                                       "cn=mpki mnd ca,ou=mnd,o=brenmoor,c=kr",
                                       "cn=MNDCA,o=Ministry of National Defense,c=KR"};

constexpr const char* kDefenceRoot[] = {"cn=Root CA,ou=MPKI,o=Ministry of National Defense,c=KR"};

// SameDn forgives only ASCII case. A CA that appears under both a LicensedCA and an AccreditedCA
// unit therefore needs an entry for each.
constexpr const char* kAccreditedCas[] = {
    "cn=yessignCA,ou=LicensedCA,o=yessign,c=kr",
    "cn=yessignCA,ou=AccreditedCA,o=yessign,c=kr",
    "cn=signGATE CA,ou=licensedCA,o=KICA,c=KR",
    "cn=signGATE CA,ou=AccreditedCA,o=KICA,c=KR",
    "cn=SignKorea CA,ou=LicensedCA,o=SignKorea,c=KR",
    "cn=SignKorea CA,ou=AccreditedCA,o=SignKorea,c=KR",
    "cn=NCASign CA,ou=LicensedCA,o=NCASign,c=kr",
    "cn=NCASign CA,ou=AccreditedCA,o=NCASign,c=kr",
    "ou=TradeSignCA,ou=LicensedCA,o=TradeSign,c=KR",
    "ou=TradeSignCA,ou=AccreditedCA,o=TradeSign,c=KR",
    "cn=yessignCA-TEST,ou=LicensedCA,o=yessign,c=kr",
    "cn=yessignCA-TEST,ou=AccreditedCA,o=yessign,c=kr",
    "cn=SignGateFTCA,ou=licensedCA,o=KICA,c=KR",
    "cn=signGATE FTCA02,ou=AccreditedCA,o=KICA,c=KR",
    "cn=SignKorea Test CA,ou=LicensedCA,o=SignKorea,c=KR",
    "cn=SignKorea Test CA,ou=AccreditedCA,o=SignKorea,c=KR",
    "cn=SignKorea Test CA2,ou=AccreditedCA,o=SignKorea,c=KR",
    "cn=NCATESTSign,ou=licensedCA,o=NCASign,c=KR",
    "cn=NCATESTSign,ou=AccreditedCA,o=NCASign,c=KR",
    "OU=TestTradeSignCA,OU=LicensedCA,O=TradeSign,C=KR",
    "OU=TestTradeSignCA,OU=AccreditedCA,O=TradeSign,C=KR",
    "cn=CrossCertCA,ou=licensedCA,o=CrossCert,c=KR",
    "cn=CrossCert Certificate Authority,ou=AccreditedCA,o=CrossCert,c=KR",
    "cn=CrossCertTestCA2,ou=AccreditedCA,o=CrossCert,c=KR",
    "cn=yessignCA Class 1,ou=AccreditedCA,o=yessign,c=kr",
    "cn=signGATE CA4,ou=AccreditedCA,o=KICA,c=KR",
    "cn=SignKorea CA2,ou=AccreditedCA,o=SignKorea,c=KR",
    "cn=TradeSignCA2,ou=AccreditedCA,o=TradeSign,c=KR",
    "cn=CrossCertCA2,ou=AccreditedCA,o=CrossCert,c=KR",
    "cn=yessignCA-Test Class 0,ou=AccreditedCA,o=yessign,c=kr",
    "cn=yessignCA-Test Class 1,ou=AccreditedCA,o=yessign,c=kr"};

#define GPKI ",ou=GPKI,o=Government of Korea,c=KR"
constexpr const char* kGovernmentCas[] = {
    "cn=CA131000001" GPKI, "cn=CA131100002" GPKI, "cn=CA131000002" GPKI, "cn=CA131100001" GPKI,
    "cn=CA128000001" GPKI, "cn=CA128000031" GPKI, "cn=CA128000002" GPKI, "cn=CA128000032" GPKI,
    "cn=CA974000001" GPKI, "cn=CA974000031" GPKI, "cn=CA134040001" GPKI, "cn=CA134040031" GPKI,
    "cn=CA131000010" GPKI, "cn=CA130000002" GPKI, "cn=CA130000031" GPKI, "cn=CA130000031T" GPKI};
#undef GPKI

// The court names in code page 949: the court administration office under the supreme court.
#define COURT ",ou=\xb9\xfd\xbf\xf8\xc7\xe0\xc1\xa4\xc3\xb3,o=\xb4\xeb\xb9\xfd\xbf\xf8,c=kr"
// The first name breaks its literal before CA because C and A are hex digits and would otherwise
// be read as part of the escape \xe2. In the spaced name the blank ends the escape.
constexpr const char* kCourtCas[] = {
    "cn=\xb5\xee\xb1\xe2" "CA" COURT,                                          // registry CA
    "cn=\xc0\xfc\xc0\xda\xc1\xf5\xb8\xed\xb0\xfc\xb8\xae\xbc\xd2" COURT,       // e-certification office
    "cn=\xb5\xee\xb1\xe2 CA" COURT,                                            // registry CA, spaced
    "cn=\xb0\xb3\xb9\xdf" COURT,                                               // development
    "cn=\xb0\xb3\xb9\xdf\xc5\xd7\xbd\xba\xc6\xae" COURT};                      // development test
#undef COURT

}  // namespace

std::span<const char* const> Table(DnTable t) {
  switch (t) {
    case DnTable::kNationalRoots: return kNationalRoots;
    case DnTable::kGovernmentRoots: return kGovernmentRoots;
    case DnTable::kDefenceCas: return kDefenceCas;
    case DnTable::kDefenceRoot: return kDefenceRoot;
    case DnTable::kAccreditedCas: return kAccreditedCas;
    case DnTable::kGovernmentCas: return kGovernmentCas;
    case DnTable::kCourtCas: return kCourtCas;
  }
  // Reached only by a value outside the enumeration; the empty span makes FindIn answer 0.
  return {};
}

bool SameDn(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range below and stop a DN from matching one that it merely begins.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Bytes from 0x80 up, as in the code page 949 names, must be equal exactly; only a pair of
    // ASCII bytes is folded. R (0x52) matches r (0x72), while 0xb5 matches nothing but 0xb5. The
    // unsigned values also keep tolower within its allowed arguments.
    if (x < 0x80 && y < 0x80 ? std::tolower(x) != std::tolower(y) : x != y) return false;
  }
  return true;
}

int FindIn(DnTable t, std::string_view dn) {
  auto table = Table(t);
  for (size_t i = 0; i < table.size(); ++i)
    if (SameDn(table[i], dn)) return static_cast<int>(i) + 1;
  return 0;
}

std::optional<Cert> ReadCert(std::span<const uint8_t> der) {
  if (der.empty()) return std::nullopt;
  Cert c;
  if (tarvok::DecodePdu(der, KTO_PDU_CERTIFICATE, c.pdu) != 0) return std::nullopt;
  c.info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data(), static_cast<int>(der.size()), 1, c.info.get()) != 0)
    return std::nullopt;
  return c;
}

std::optional<std::string> RenderName(const KTO_Name* name) {
  // Stays null unless the toolkit stores a text, so the failure path never releases an
  // uninitialized pointer.
  char* text = nullptr;
  if (!name || KTO_ExtractRDN(0, name, &text) != 0 || !text) {
    KTO_free(text);
    return std::nullopt;
  }
  std::string out(text);
  KTO_free(text);
  return out;
}

// A missing extension and an undecodable value both give nullopt, as does a field number other
// than 1 to 3. Field 3 reports presence alone, so a caller must test the optional and not whether
// the text is empty.
std::optional<std::string> AkiField(const KTO_Certificate& cert, int field) {
  const KTO_Extension* ext = KTO_GetExtension(&cert, KTO_ASN_GetOID(KTO_OID_AUTHORITY_KEY_IDENTIFIER));
  if (!ext) return std::nullopt;
  tarvok::OwnedPdu<KTO_AuthorityKeyIdentifier> aki{nullptr, tarvok::PduFree{KTO_PDU_AUTHORITY_KEY_IDENTIFIER}};
  if (tarvok::DecodePdu({ext->extnValue.data, ext->extnValue.length}, KTO_PDU_AUTHORITY_KEY_IDENTIFIER, aki) != 0)
    return std::nullopt;
  const KTO_BIN* part = nullptr;
  // The parts of this extension are optional, so each is used only when its flag bit marks it as
  // present.
  if (field == 1 && (aki->flags & KTO_AKI_KEY_IDENTIFIER)) part = &aki->keyIdentifier;
  else if (field == 2 && (aki->flags & KTO_AKI_SERIAL)) part = &aki->authorityCertSerialNumber;
  else if (field == 3 && (aki->flags & KTO_AKI_ISSUER)) return std::string();
  if (!part) return std::nullopt;
  char* hex = nullptr;
  if (KTO_BinToHex(&hex, part->data, part->length) != 0 || !hex) {
    KTO_free(hex);
    return std::nullopt;
  }
  std::string out(hex);
  KTO_free(hex);
  return out;
}

std::optional<int64_t> AsnTime(const KTO_Time& t) {
  std::string_view s(t.text, strnlen(t.text, sizeof t.text));
  // Tags 23 and 24 are ASN.1 UTCTime and GeneralizedTime, with two and four year digits.
  size_t yearDigits = t.tag == 23 ? 2 : t.tag == 24 ? 4 : 0;
  // Ten more characters hold month, day, hour, minute and second, so the digit loop can index s
  // without another bound check. Seconds are thus required: at least 12 characters for UTCTime and
  // 14 for GeneralizedTime.
  if (!yearDigits || s.size() < yearDigits + 10) return std::nullopt;
  int v[6] = {};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    size_t n = i == 0 ? yearDigits : 2;
    for (size_t k = 0; k < n; ++k, ++pos) {
      if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
      v[i] = v[i] * 10 + (s[pos] - '0');
    }
  }
  // Two-digit years span 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
  if (yearDigits == 2) v[0] += v[0] < 50 ? 2000 : 1900;
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  int y = v[0] - (v[1] <= 2);
  // Years run from March here, which puts the leap day last, and are grouped in eras of 400 years
  // or 146097 days. The branch for a negative y makes the division round down.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  // Day of the March-based year: March 1 gives 0 and January 1 gives (153 * 10 + 2) / 5 = 306.
  int doy = (153 * (v[1] + (v[1] > 2 ? -3 : 9)) + 2) / 5 + v[2] - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 is 0.
  int64_t days = int64_t(era) * 146097 + doe - 719468;
  return days * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
}

bool WithinValidity(const KTO_Certificate& cert, int64_t when) {
  auto from = AsnTime(cert.notBefore), to = AsnTime(cert.notAfter);
  // A bound that cannot be read makes the certificate count as outside its validity, whatever the
  // value of when.
  return from && to && *from <= when && when <= *to;
}

}  // namespace util::trust
