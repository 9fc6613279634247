// Identification: the user's choice in the identification dialog, and the ID
// number, the key's VID random, the page's text and the certificate
// enveloped for the server, which verifies the identity itself.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/bin.h>

#include <cstring>
#include <span>
#include <string>

#include "lifecycle/process_state.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::verify {
namespace {

constexpr size_t kIdNumber = 1024;

// The dialog's VID random, wiped before it goes back to the utility's allocator.
struct Random {
  void* data = nullptr;
  int length = 0;
  ~Random() {
    if (!data) return;
    plat::Wipe(data, static_cast<size_t>(length > 0 ? length : 0));
    ZRQV_Free(data);
  }
};

int Failure(QVSession* s, int result) {
  switch (result) {
    case -1: sign::Fail(s, sign::kErrCancelled); break;
    case -2: sign::FailPasswordTries(s, 3); break;
    case -3: sign::Fail(s, sign::kErrCardRead); break;
    case -4: sign::Fail(s, sign::kErrPin); break;
    case -7: sign::FailDialog(s); break;
    case -8: sign::Fail(s, sign::kErrNoMedium); break;
    default: break;
  }
  return sign::kFail;
}

int VerifyAndGetVID(QVSession* s, const char* gate, const char* serverCert, const char* pageText,
                    const char* caList, int option, char* idNumber, char** result, int* resultLen) {
  plat::SecureString id(kIdNumber, '\0');
  // The page's buffer is known to hold its own text and terminator, no more.
  const size_t pageRoom = idNumber ? strnlen(idNumber, kIdNumber - 1) + 1 : 0;
  if (idNumber) plat::FillField(std::span<char>(id.data(), kIdNumber), plat::FieldText(idNumber, kIdNumber - 1));
  sign::LookupSession(s, gate, false);
  char filePath[1024];
  sign::FillFilePath(*s, filePath);
  if (s->bCertLocSet == 1 && !(option & 0x1))
    s->nLocation = SetDefaultCertLocation(s->nLocation, s->nCertLoc, s->nAvailableStorage);

  const std::string banner = sign::BannerPath(gate);
  sign::HandDialogOptions(*s);
  sign::ClearPkcs11();
  plat::SecureString password(1024, '\0');
  char scratch[256] = {};
  CertKeyDerData* chosen = nullptr;
  Random random;
  sign::IdentifyArgs a;
  a.owner = s->hParentWnd;
  a.caList = caList;
  a.passwordOut = password.data();
  a.idNumber = id.data();
  a.subject = s->szSubject;
  a.issuer = s->szIssuer;
  a.listMode = (option & 0x1) ? 1 : 0;
  a.passwordTries = 3;
  a.pinTries = sign::PinTries(*s);
  a.skipIdNumber = (option & 0x2) ? 1 : 0;
  a.defaultCsp = sign::DefaultCsp();
  a.bannerPath = banner.c_str();
  a.scratch = scratch;
  a.out = &chosen;
  a.random = &random.data;
  a.randomLength = &random.length;
  a.filePath = filePath;
  a.location = &s->nLocation;
  a.availableStorage = s->nAvailableStorage;
  a.gateAddress = gate;
  a.pkcs11 = &ThePkcs11Context();
  a.providers2 = s->szProviders2;
  a.providers1 = s->szProviders1;
  a.phoneMenuOrder = (option & 0x800) ? 2 : 1;
  const int selection = sign::SelectCertIdentifyEx(a);
  sign::Record rec(chosen);
  sign::ClosePkcs11();
  sign::RewriteConfig();
  if (selection != 0 || !rec) return Failure(s, selection);
  // The ID number as the dialog left it goes back to the page when it fits
  // where the page's text was; a longer one would write past the page's
  // buffer, and a cut one would be another number (the envelope has it whole).
  if (idNumber && std::strlen(id.c_str()) < pageRoom) std::memcpy(idNumber, id.data(), std::strlen(id.c_str()) + 1);

  std::string randomB64 =
      random.data && random.length > 0
          ? sign::EncodeBytes(static_cast<const unsigned char*>(random.data), static_cast<size_t>(random.length), true)
          : std::string();
  struct WipeText {
    std::string& t;
    ~WipeText() { plat::Wipe(t.data(), t.size()); }
  } wipeRandom{randomB64};
  KTO_BIN der{static_cast<uint32_t>(rec->nCertLen), rec->pCert};
  tarvok::OwnedBin pem;
  if (randomB64.empty() || KTO_BinToPem(&der, "CERTIFICATE", pem.get()) != 0 || pem.empty()) {
    sign::Fail(s, sign::kErrNoMemory);
    return sign::kFail;
  }
  // Grown as needed: a page text of any length is joined whole.
  plat::SecureString joined((option & 0x2) ? "NULL" : id.c_str());
  joined += ";";
  joined += randomB64.c_str();
  joined += ";";
  joined += pageText ? pageText : "";
  joined += ";";
  joined.append(reinterpret_cast<const char*>(pem.get()->data), pem.get()->length);
  rec.reset();

  char* hex = nullptr;
  char text[1024] = {};
  const int rc = ZRQV_Envelope(serverCert, joined.c_str(), &hex, text);
  if (rc != 0) {
    if (hex) KTO_MemFree(hex);
    sign::FailSign(s, rc, plat::FieldText(text));
    return sign::kFail;
  }
  const int handed = sign::HandOut(hex ? std::string_view(hex) : std::string_view(), result, resultLen);
  if (hex) KTO_MemFree(hex);
  if (handed != 0) {
    sign::Fail(s, sign::kErrNoMemory);
    return sign::kFail;
  }
  return sign::kOk;
}

}  // namespace
}  // namespace qvcs::verify

QVCS_API int QV_VerifyAndGetVID(QVSession* session, const char* gateAddress, const char* serverCert,
                                const char* pageText, const char* caList, int nOption, char* idNumber,
                                char** result, int* resultLen) {
  if (result) *result = nullptr;
  if (resultLen) *resultLen = 0;
  if (!session || !result || !resultLen) return qvcs::sign::kFail;
  return plat::Guarded(qvcs::sign::kFail, [&] {
    return qvcs::verify::VerifyAndGetVID(session, gateAddress, serverCert, pageText, caList, nOption, idNumber,
                                         result, resultLen);
  });
}
