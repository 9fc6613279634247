// The certificate viewer's validation, bank name and clock texts.
#include "viewer_text.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/pvd.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <program_files.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>

#include "lang_texts.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string>

namespace nimui {
namespace {

// Builds the texts a certificate viewer shows: the outcome of a path validation, a bank name found
// through the subject DN, the authority key identifier, and times moved nine hours on from UTC.
// The exported functions at the end pass their arguments through plat::Guarded to the helpers in
// the unnamed namespace, which write into the caller's buffers. The time functions return strings
// and build on each other: ValidityWithZone calls KoreanTimeOf, which parses the text and hands
// the instant to PcTimeText.
constexpr int kValidText = 10123;
constexpr char kProductConf[] = "conf\\BankCode.tbl";  // in the product folder

// Owns one text handed out by a KTO call, so the early returns below need no cleanup of their own.
struct KtoText {
  ~KtoText() { KTO_MemFree(p); }
  char* p = nullptr;
};

// A null or empty DN and a missing attribute both give an empty string, so callers test only for
// that. The value is copied before it is freed.
std::string ViewerTextField(const char* dn, const char* attr) {
  char* v = dn && *dn ? ZRQV_GetRDNField(dn, attr, 1) : nullptr;
  std::string out = v ? v : "";
  ZRQV_Free(v);
  return out;
}

// The text buffer, when given, must hold 1024 bytes. Returns -1 for a null certificate or an
// unreadable name, 0 when the path verifies, and otherwise what SetVerifyCertErrMsg makes of the
// code; on -1 the text stays empty.
int Verify(const char* storageRoot, const char* npkiRoot, const KTO_Certificate* cert, const char* address,
           char* text) {
  if (text) text[0] = '\0';
  if (!cert) return -1;
  KtoText subject, issuer;
  if (KTO_ExtractRDN(0, cert->issuer, &issuer.p) != 0 || !issuer.p) return -1;
  // The subject text is not used further on; a certificate whose subject cannot be rendered is
  // refused here.
  if (KTO_ExtractRDN(0, cert->subject, &subject.p) != 0 || !subject.p) return -1;
  tarvok::OwnedBin der;
  int kind = 0;
  // When encoding fails the kind stays 0 and the validation still runs, with the flags for kind 0.
  if (KTO_ASN_EncodePDU(der.get(), cert, KTO_PDU_CERTIFICATE) == 0)
    kind = ZRQV_GetIssuerCAType(issuer.p, der.view().data(), int(der.view().size()), 0);
  const int rc = KTO_VerifyCertPathEx(cert, "any-policy", storageRoot, npkiRoot, nullptr, nullptr, 0,
                                      oskel::ValidatorFlags(ViewerVerifyFlags(kind, address != nullptr)), nullptr,
                                      nullptr);
  char message[1024] = "";
  int result = 0;
  if (rc != 0) result = SetVerifyCertErrMsg(rc, message, nullptr);
  if (text) {
    const std::string shown = rc == 0 ? nimbra::texts::Load(kValidText, sizeof message) : std::string(message);
    plat::FillField(std::span(text, 1024), shown);
  }
  return result;
}

// The bank is keyed by the four characters after the last ')' of the cn, or of the ou when there
// is no cn: "name()0004123" reads section "0004". A section missing from the table still returns
// 0, with an empty name; on -1 the buffer is left as it was.
int BankName(const char* subjectDN, char* out, int size) {
  if (!out || size < 1) return -1;
  std::string name = ViewerTextField(subjectDN, "cn");
  if (name.empty()) name = ViewerTextField(subjectDN, "ou");
  if (name.empty()) return -1;
  const size_t paren = name.rfind(')');
  if (paren == std::string::npos) return -1;
  const std::string section = name.substr(paren + 1, 4);
  char pf[1024] = "";
  GetProgramFilesDir(pf);
  const std::string file = zrqv::ProductDir(pf) + kProductConf;
  char value[1024] = "";
  GetPrivateProfileStringA(section.c_str(), "name", "", value, sizeof value, file.c_str());
  // The caller's buffer takes what fits, cut between characters.
  plat::FillField(std::span(out, size_t(size)), value, plat::Overflow::Cut);
  return 0;
}

// Writes in two stages: the key identifier first, then the same text with issuer and serial added.
// A return between the two leaves the first text standing, and a failure before the first leaves
// the buffer untouched.
void AuthorityKeyText(const KTO_BIN* certDer, char* out, int size) {
  if (!certDer || !certDer->data || !out || size < 1) return;
  const std::span<const uint8_t> der(certDer->data, certDer->length);
  tarvok::OwnedPdu<KTO_Certificate> cert;
  if (tarvok::DecodePdu(der, KTO_PDU_CERTIFICATE, cert) != 0) return;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, certDer->data, int(certDer->length), 1, info.get()) != 0) return;
  std::string text(plat::FieldText(info->authorityKeyId));
  auto put = [&] { plat::FillField(std::span(out, size_t(size)), text, plat::Overflow::Cut); };
  put();
  const KTO_Extension* ext = KTO_GetExtension(cert.get(), KTO_ASN_GetOID(KTO_OID_AUTHORITY_KEY_IDENTIFIER));
  if (!ext) return;
  tarvok::OwnedPdu<KTO_AuthorityKeyIdentifier> aki;
  if (tarvok::DecodePdu({ext->extnValue.data, ext->extnValue.length}, KTO_PDU_AUTHORITY_KEY_IDENTIFIER, aki) != 0 ||
      !(aki->flags & KTO_AKI_KEY_IDENTIFIER))
    return;
  if (aki->flags & KTO_AKI_ISSUER) {
    const KTO_GeneralNames& names = aki->authorityCertIssuer;
    // Only the first general name is looked at, and only choice 5 is rendered as a DN.
    if (names.count == 0 || names.items[0].choice != 5 || !names.items[0].name) return;
    KtoText dn;
    if (KTO_ExtractRDN(0, names.items[0].name, &dn.p) != 0 || !dn.p) return;
    text += "\r\n[IssuerDN] ";
    text += dn.p;
  }
  if (aki->flags & KTO_AKI_SERIAL) {
    KtoText hex;
    // A serial that cannot be converted is left out, while the issuer line already added is kept.
    if (KTO_HugeToHex(&hex.p, &aki->authorityCertSerialNumber) == 0 && hex.p) {
      text += "\r\n[Serial] ";
      text += hex.p;
    }
  }
  put();
}

}  // namespace

std::string PcTimeText(std::time_t utc) {
  // The shift comes before gmtime_r, so the computer's own zone plays no part: instant 0 gives
  // "1970-01-01 09:00:00".
  const std::time_t korea = utc + 9 * 3600;
  std::tm t{};
  gmtime_r(&korea, &t);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string KoreanTimeOf(const char* utcText) {
  if (!utcText) return "";
  std::tm t{};
  char rest = 0;
  // The final %c catches anything after the seconds: a clean text fills six fields, one with a
  // tail fills seven and is returned unchanged. "2024-01-31 20:00:00" becomes "2024-02-01
  // 05:00:00".
  if (std::sscanf(utcText, "%4d-%2d-%2d %2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &rest) != 6)
    return utcText;
  // std::tm counts years from 1900 and months from 0; PcTimeText adds both back.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return PcTimeText(timegm(&t));
}

// The Korean texts are kept in UTF-8 here and shown in the code page.
std::string PcTimeLabel(bool korean) { return korean ? plat::Utf8ToAnsi("PC 시간") : "PC Time"; }

std::string TimeZoneNote(bool korean) {
  return korean ? plat::Utf8ToAnsi("(시간은 모두 한국 표준시입니다.)") : "(All times are Korea Standard Time, UTC+9.)";
}

std::string ValidityWithZone(const char* utcText, bool korean) {
  const std::string shown = KoreanTimeOf(utcText);
  // A converted text is nine hours on and so differs from its input; equal texts mean the form was
  // not recognised. The null test must come first, as the comparison reads utcText.
  if (!utcText || shown == utcText) return shown;
  return shown + (korean ? plat::Utf8ToAnsi(" (한국 표준시)") : " (KST, UTC+9)");
}

int ViewerVerifyFlags(int issuerKind, bool /*addressGiven*/) { return oskel::ViewedCertFlags(issuerKind); }

}  // namespace nimui

UI_API int VerifyViewedCertificate(const char* storageRoot, const char* npkiRoot, const KTO_Certificate* cert,
                                   const char* address, int /*ignored*/, char* text) {
  return plat::Guarded(-1, [&] { return nimui::Verify(storageRoot, npkiRoot, cert, address, text); });
}

UI_API void BuildAuthorityKeyText(const KTO_BIN* cert, char* out, int size) {
  plat::Guarded(0, [&] {
    nimui::AuthorityKeyText(cert, out, size);
    return 0;
  });
}

UI_API int GetBankName(const char* subjectDN, char* out, int size) {
  return plat::Guarded(-1, [&] { return nimui::BankName(subjectDN, out, size); });
}
