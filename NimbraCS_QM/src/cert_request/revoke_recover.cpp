#include "cert_request/revoke_recover.h"

#include <NimbraCMP_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <oskel/envelope.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/errors.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "issued_store/store_step.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "qv_common/torvane_config.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::revoke {
namespace {

constexpr int kReasonHold = 6;  // certificateHold: the certificate stays usable later
constexpr size_t kMessageBuffer = 1024;

bool OneOf(int v, std::initializer_list<int> set) {
  for (int s : set)
    if (s == v) return true;
  return false;
}

// "[Error] [%d] %s" of a store's or the protocol client's failure, cut to the
// message buffer.
std::string ErrorText(int code, std::string_view text) {
  std::string joined = "[Error] [" + std::to_string(code) + "] " + std::string(text);
  char buffer[kMessageBuffer] = {};
  plat::FillField(std::span<char>(buffer), joined);
  return buffer;
}

// The wait window for as long as the step runs.
class WaitWindow {
 public:
  WaitWindow(HWND owner, const std::string& text) : wnd_(sign::ShowInfo(owner, text.c_str())) {}
  ~WaitWindow() { Close(); }
  void Close() {
    if (wnd_) DestroyWindow(wnd_);
    wnd_ = 0;
  }
  WaitWindow(const WaitWindow&) = delete;
  WaitWindow& operator=(const WaitWindow&) = delete;

 private:
  HWND wnd_;
};

// TORVANE_MSG_PROMPT_END on every exit once the begin was sent.
struct PromptNotice {
  PromptNotice() { sign::PromptBegin(); }
  ~PromptNotice() { sign::PromptEnd(); }
};

// The record's medium given back: its CSP handles, the record, the token context.
struct RevokeHold {
  CertKeyDerData* record = nullptr;
  ~RevokeHold() {
    if (record) {
      sign::ReleaseCsp(record);
      ZRQV_FreeCertKeyDerData(record);
    }
    sign::ClosePkcs11();
  }
};

plat::SecureBytes Copy(const unsigned char* data, int length) {
  plat::SecureBytes out;
  if (data && length > 0) out.assign(data, data + length);
  return out;
}
unsigned char* Data(plat::SecureBytes& b) { return b.empty() ? nullptr : b.data(); }
int Length(const plat::SecureBytes& b) { return static_cast<int>(b.size()); }

std::string Profile() {
  char profile[MAX_PATH] = {};
  qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
  return std::string(plat::FieldText(profile));
}

// Step 7: the revoked certificate and its keys off the medium they came from.
// 0, or -1 with the store's code and message in the session.
int DeleteFromMedium(QVSession* s, CertKeyDerData& r, int caType, int medium, char* card, const char* cspName,
                     const char* drive) {
  int* code = &s->nErrCode;
  char* text = s->szErrMsg;
  const char* subject = r.szSubjectDN;
  const WCHAR* entry = r.wszSubjectDN;
  const bool priv = store::IsPrivateCa(caType);
  switch (medium) {
    case store::kHard:
    case store::kRemovable: {
      if (CheckVista(1) == 1) {
        const std::string profile = Profile();
        if (qvUACInitialize() != 0) return -1;
        int rc;
        if (medium == store::kHard)
          rc = priv ? ZRQV_DeleteCertKeyFromHard_PRI4Vista(subject, code, text)
                    : ZRQV_DeleteCertKeyFromHard4Vista(subject, entry, profile.c_str(), code, text);
        else
          rc = priv ? ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista(drive, subject, code, text)
                    : ZRQV_DeleteCertKeyFromFile_Drv4Vista(drive, subject, entry, code, text);
        qvUACUnInitialize();
        return rc == 0 ? 0 : -1;
      }
      int rc;
      if (medium == store::kHard)
        rc = priv ? ZRQV_DeleteCertKeyFromHard_PRI(subject, code, text)
                  : ZRQV_DeleteCertKeyFromHard(subject, entry, code, text);
      else
        rc = priv ? ZRQV_DeleteCertKeyFromFile_PRI_Drv(drive, subject, code, text)
                  : ZRQV_DeleteCertKeyFromFile_Drv(drive, subject, entry, code, text);
      return rc == 0 ? 0 : -1;
    }
    case store::kICCard:
      return ZRQV_DeleteCertKeyFromICCard(card, subject, r.szIssuerDN, code, text) == 0 ? 0 : -1;
    case store::kCSP: {
      auto container = [](const unsigned char* p, int n) {
        return p && n > 0 ? std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p),
                                                                                   static_cast<size_t>(n)))
                          : std::string();
      };
      const std::string signContainer = container(r.pSignContainer, r.nSignContainerLen);
      int rc = CSP_DeleteCertificateFormCSPNReg(cspName, static_cast<HCRYPTPROV>(r.hSignProv),
                                                static_cast<HCRYPTKEY>(r.hSignKey), signContainer.c_str(), r.pCert,
                                                r.nCertLen);
      if (rc == 0 && r.nKmCertLen > 0) {
        const std::string kmContainer = container(r.pKmContainer, r.nKmContainerLen);
        rc = CSP_DeleteCertificateFormCSPNReg(cspName, static_cast<HCRYPTPROV>(r.hKmProv),
                                              static_cast<HCRYPTKEY>(r.hKmKey), kmContainer.c_str(), r.pKmCert,
                                              r.nKmCertLen);
      }
      if (rc != 0) return SetErrorCodeMsg(s, 0, kErrCspDelete, nullptr), -1;
      return 0;
    }
    case 5:
    case 6:
    case 7: return ZRQV_DeleteCertKeyFromUSBToken(subject, "", medium, code, text) == 0 ? 0 : -1;
    case store::kPKCS11: {
      int storeCode = 0;
      char storeText[kMessageBuffer] = {};
      if (ZRQV_DeleteCertKeyFromPKCS11(&ThePkcs11Context(), 0, r.pSignKeyId, r.nSignKeyIdLen, r.pKmKeyId,
                                       r.nKmKeyIdLen, &storeCode, storeText) != 0) {
        SetErrorCodeMsg(s, 0, kErrTokenDelete, ErrorText(storeCode, plat::FieldText(storeText)).c_str());
        return -1;
      }
      return 0;
    }
    default: return 0;
  }
}

int Revoke(QVSession* s, int port, char* caAddr, const char* serial, int certLocation, int option, int reason,
           int caTypeArg, int limitPwd) {
  const int caType = caTypeArg & 0xFF;
  const CutAddress cut = CutAtSemicolon(caAddr);
  RevokeRow row;
  if (const int refused = RevokeRowFor(caType, cut.list, row); refused != 0)
    return SetErrorCodeMsg(s, 0, refused, nullptr), -1;
  const std::string wait = WaitText(row.waitText, plat::FieldText(s->szCAName));

  SetVKeyOpt(s->szVKeyOption);
  int medium = s->bCertLocSet == 1 ? SetDefaultCertLocation(0, s->nCertLoc, s->nAvailableStorage) : 0;
  if ((option & 0x200) && static_cast<unsigned>(certLocation) <= 10) medium = certLocation;
  const int mode = (option & 0x200) ? 2 : (option & 0x100) ? 1 : 0;

  PromptNotice notice;
  RevokeHold hold;
  sign::ClearPkcs11();
  char card[10] = {}, cspName[256] = {}, drive[10] = {};
  sign::RevokeArgs a;
  a.owner = s->hParentWnd;
  a.caList = row.caList.c_str();
  a.subject = s->szSubject;
  a.issuer = s->szIssuer;
  a.serialFilter = serial;
  a.listMode = mode;
  a.passwordTries = limitPwd;
  a.pinTries = sign::PinTries(*s);
  a.checkMode = TheTorvaneConfig().ChkMode;
  a.bannerPath = s->sBigBannerPath;
  a.out = &hold.record;
  a.location = &medium;
  a.caType = caType;
  a.cardPin = card;
  a.cspName = cspName;
  a.drive = drive;
  a.availableStorage = s->nAvailableStorage;
  a.pkcs11 = &ThePkcs11Context();
  a.providers2 = s->szProviders2;
  a.providers1 = s->szProviders1;
  const int chosen = sign::SelectCertRevokeEx(a);
  struct WipeCard {
    char* p;
    ~WipeCard() { plat::Wipe(p, 10); }
  } wipeCard{card};
  switch (chosen) {
    case 0: break;
    case -2: return SetErrorCodeMsg(s, 0, kErrPassword, WithNumber(wait, limitPwd).c_str()), -1;
    case -3: return SetErrorCodeMsg(s, 0, kErrPin, nullptr), -1;
    case -8: return SetErrorCodeMsg(s, 0, kErrNoMedium, nullptr), -1;
    // A cancel, no dialog or an end the dialog does not name: nothing was chosen.
    default: return SetErrorCodeMsg(s, 0, kErrCancelled, nullptr), -1;
  }
  if (!hold.record) return SetErrorCodeMsg(s, 0, kErrCancelled, nullptr), -1;
  CertKeyDerData& r = *hold.record;

  plat::SecureBytes cert = Copy(r.pCert, r.nCertLen), key = Copy(r.pKey, r.nKeyLen),
                    kmCert = Copy(r.pKmCert, r.nKmCertLen), kmKey = Copy(r.pKmKey, r.nKmKeyLen);
  if (medium == store::kPKCS11) {
    int code = 0;
    char text[kMessageBuffer] = {};
    if (ZRQV_LoginPKCS11(&ThePkcs11Context(), s->hParentWnd, &code, text) != 0)
      return SetErrorCodeMsg(s, 0, kErrProtocol, ErrorText(code, plat::FieldText(text)).c_str()), -1;
  }
  int code = 0;
  char text[kMessageBuffer] = {};
  int rc;
  {
    std::unique_ptr<WaitWindow> waitWindow;
    if (medium != store::kCSP) waitWindow = std::make_unique<WaitWindow>(s->hParentWnd, wait);
    KTO_BIN signKeyId{static_cast<uint32_t>(r.nSignKeyIdLen > 0 ? r.nSignKeyIdLen : 0), r.pSignKeyId};
    std::string host(cut.address);
    rc = ZRQV_CERT_Revoke(s->hParentWnd, caType, medium, host.data(), port, reason,
                          static_cast<HCRYPTPROV>(r.hSignProv), Length(cert), Data(cert), Length(key), Data(key),
                          Length(kmCert), Data(kmCert), Data(kmKey), nullptr, &ThePkcs11Context(),
                          r.nSignKeyIdLen > 0 ? &signKeyId : nullptr, nullptr, &code, text);
  }
  cert = {};
  key = {};
  kmCert = {};
  kmKey = {};
  if (rc != 0) return SetErrorCodeMsg(s, 0, kErrProtocol, ErrorText(code, plat::FieldText(text)).c_str()), -1;

  if (reason != kReasonHold && DeleteFromMedium(s, r, caType, medium, card, cspName, drive) != 0) return -1;
  return 0;
}

// The recovery's messages go through a session record of its own, then into the target.
struct Messages {
  std::unique_ptr<QVSession> session = std::make_unique<QVSession>();
  Messages() { std::memset(session.get(), 0, sizeof(QVSession)); }
  int Fail(int code, const char* text = nullptr) {
    SetErrorCodeMsg(session.get(), 0, code, text);
    return -1;
  }
  void Deliver(const RecoverTarget& t) const {
    if (t.code) *t.code = session->nErrCode;
    if (t.text && t.textSize > 0) plat::FillField(std::span<char>(t.text, t.textSize), plat::FieldText(session->szErrMsg));
  }
};

struct PairsFree {
  void operator()(CertKeyPair* p) const { FreeCertKeyPair(p); }
};

int Recover(const RecoverTarget& t, const RecoverArgs& args, Messages& m) {
  QVSession* s = m.session.get();
  const CutAddress cut = CutAtSemicolon(args.caAddress);
  RecoverRow row;
  if (!RecoverRowFor(args.caType & 0xFF, row)) return m.Fail(kErrCaType);
  const std::string wait = TextOf(kTextRecovering);

  CertKeyPair* list = nullptr;
  tarvok::OwnedBin caCerts;
  int code = 0;
  char text[kMessageBuffer] = {};
  int rc;
  {
    WaitWindow waitWindow(t.owner, wait);
    std::string host(cut.address);
    std::string ref(args.refNum ? args.refNum : ""), auth(args.authCode ? args.authCode : "");
    rc = ZRQV_CERT_Recover(t.owner, args.caType, host.data(), args.port, ref.data(), auth.data(), &list,
                           caCerts.get(), &code, text);
    plat::Wipe(auth.data(), auth.size());
  }
  std::unique_ptr<CertKeyPair, PairsFree> pairs(list);
  if (rc != 0) return m.Fail(kErrProtocol, ErrorText(code, plat::FieldText(text)).c_str());

  int medium = SetDefaultCertLocation(0, t.certLoc, t.availableStorage);
  tarvok::OwnedBin cert, key;
  plat::SecureString password(128, '\0');
  char drive[10] = {}, card[10] = {};
  struct WipeCard {
    char* p;
    ~WipeCard() { plat::Wipe(p, 10); }
  } wipeCard{card};
  const int chosen = sign::SelectCertRecover(t.owner, args.limitPwd, &medium, t.availableStorage, args.banner,
                                             pairs.get(), cert.get(), key.get(), password.data(), drive, card);
  switch (chosen) {
    case 0: break;
    case -2:
    case -8: return m.Fail(chosen == -2 ? kErrPassword : kErrNoMedium, WithNumber(wait, args.limitPwd).c_str());
    default: return m.Fail(kErrCancelled);
  }
  password.resize(strnlen(password.data(), password.size()));
  if (!cert.get()->data || !key.get()->data) return m.Fail(kErrCancelled);

  auto info = std::make_unique<KTO_CERT_INFO>();
  const int infoRc =
      KTO_ExtractCertInfo(0, nullptr, cert.get()->data, static_cast<int>(cert.get()->length), 1, info.get());
  if (infoRc != 0) {
    const char* reason = KTO_PKC_GetErrorReason(infoRc, 0);
    const std::string msg = "[Error Code] " + std::to_string(infoRc) + " \n" + (reason ? reason : "");
    char bounded[kMessageBuffer] = {};
    plat::FillField(std::span<char>(bounded), msg);
    return m.Fail(kErrProtocol, bounded);
  }
  char subjectField[1024] = {};
  plat::FillField(std::span<char>(subjectField), plat::FieldText(info->subjectDN));
  const std::string subject = subjectField;

  tarvok::OwnedBin encrypted;
  if (KTO_EncryptPrivateKey(encrypted.get(), nullptr, key.get(), nullptr, nullptr, row.alg, 1, 1,
                            password.c_str()) != 0)
    return m.Fail(kErrKeyEncrypt);
  password = plat::SecureString();

  // The key-management pair only; the CA certificates where the store keeps them.
  const unsigned char* kmCert = cert.get()->data;
  const int kmCertLen = static_cast<int>(cert.get()->length);
  const unsigned char* kmKey = encrypted.get()->data;
  const int kmKeyLen = static_cast<int>(encrypted.get()->length);
  const unsigned char* ca = caCerts.get()->length ? caCerts.get()->data : nullptr;
  const int caLen = static_cast<int>(caCerts.get()->length);
  int* errCode = &s->nErrCode;
  char* errText = s->szErrMsg;
  const bool priv = store::IsPrivateCa(args.caType & 0xFF);
  int wrote;
  switch (medium) {
    case store::kRemovable:
      wrote = priv ? ZRQV_PutCertKeyToFile_PRI_Drv(drive, subject.c_str(), nullptr, 0, nullptr, 0, kmCert, kmCertLen,
                                                   kmKey, kmKeyLen, ca, caLen, 1, errCode, errText)
                   : ZRQV_PutCertKeyToFile_Drv(drive, subject.c_str(), nullptr, nullptr, 0, nullptr, 0, kmCert,
                                               kmCertLen, kmKey, kmKeyLen, ca, caLen, row.storeType, 1, errCode,
                                               errText);
      break;
    case store::kICCard:
      wrote = ZRQV_PutCertKeyToICCard(card, subject.c_str(), nullptr, 0, nullptr, 0, kmCert, kmCertLen, kmKey,
                                      kmKeyLen, nullptr, 0, 1, errCode, errText);
      break;
    default: {
      // The hard disk, also for a medium the recovery cannot write: reporting
      // success there would lose the only copy of the recovered key.
      char profile[MAX_PATH] = {};
      plat::FillField(std::span<char>(profile), Profile());
      wrote = priv ? ZRQV_PutCertKeyToHard_PRI(subject.c_str(), nullptr, 0, nullptr, 0, kmCert, kmCertLen, kmKey,
                                               kmKeyLen, ca, caLen, 1, errCode, errText)
                   : ZRQV_PutCertKeyToHard(subject.c_str(), nullptr, nullptr, 0, nullptr, 0, kmCert, kmCertLen, kmKey,
                                           kmKeyLen, ca, caLen, row.storeType, profile, 0, 1, errCode, errText);
      break;
    }
  }
  return wrote == 0 ? 0 : -1;
}

}  // namespace

CutAddress CutAtSemicolon(char* text) {
  if (!text) return {"", nullptr};
  char* semi = std::strchr(text, ';');
  if (!semi) return {text, nullptr};
  *semi = '\0';
  return {text, semi + 1};
}

int RevokeRowFor(int caType, const char* listField, RevokeRow& row) {
  // An empty or cut list would widen the dialog's filter to every
  // certificate: a type that filters by the page's list needs one that fits.
  const bool listed = OneOf(caType, {2, 12, 101, 102, 110, 120, 121, 212, 213});
  const bool fits = listField && std::strlen(listField) <= kListMax;
  if (listed && !fits) return kErrNoList;
  if (caType == 11 && listField && !fits) return kErrNoList;
  struct Text {
    std::initializer_list<int> types;
    int id;
  };
  static const Text kTexts[] = {{{1, 11}, 10215},   {{2, 12}, 10220},    {{3, 13}, 10222}, {{4, 14}, 10221},
                                {{101}, 10216},     {{102}, 10218},      {{110, 212}, 10219},
                                {{120, 121}, 10259}, {{213}, 10217}};
  row = {};
  for (const Text& t : kTexts)
    if (OneOf(caType, t.types)) row.waitText = t.id;
  if (row.waitText == 0) return kErrCaType;
  if (caType == 1)
    row.caList = "yessignCA,yessignCA Class 1";
  else if (caType == 11)
    row.caList = listField ? listField : "yessignCA-TEST";
  else if (listed)
    row.caList = listField;
  return 0;
}

bool RecoverRowFor(int caType, RecoverRow& row) {
  if (OneOf(caType, {1, 11, 2, 12, 3, 13, 4, 14}))
    row = {4, 1};
  else if (OneOf(caType, {101, 120, 213}))
    row = {4, 11};
  else if (OneOf(caType, {102, 121, 212}))
    row = {41, 3};
  else if (caType == 110)
    row = {4, 4};
  else
    return false;
  return true;
}

std::string WaitText(int textId, std::string_view caName) {
  std::string text = TextOf(textId);
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, caName);
  return text;
}

std::string WithNumber(std::string_view text, int number) {
  std::string out(text);
  if (size_t at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(number));
  char bounded[kMessageBuffer] = {};
  plat::FillField(std::span<char>(bounded), out);
  return bounded;
}

int RecoverCommon(const RecoverTarget& t, const RecoverArgs& args) {
  Messages m;
  const int rc = Recover(t, args, m);
  m.Deliver(t);
  return rc;
}

}  // namespace qvcs::revoke

using namespace qvcs::revoke;

QVCS_API int QV_RevokeCertificate(QVSession* s, int port, char* strCAAddr, char* strCertSerial, int certLocation,
                                  int revokeOption, int, int nReason, int CAType, int nLimitPwd) {
  return plat::Guarded(-1, [&] {
    if (!s) return -1;
    return Revoke(s, port, strCAAddr, strCertSerial, certLocation, revokeOption, nReason, CAType, nLimitPwd);
  });
}

QVCS_API int QV_RecoverCertificate(QVSession* s, char* szBanner, int port, char* strCAIP, char* strRefNum,
                                   char* strAuthCode, int CAType, int reserved, int nLimitPwd) {
  return plat::Guarded(-1, [&] {
    if (!s) return -1;
    // From Windows Vista on the recovery runs elevated, whatever this process's level.
    if (CheckVista(0) == 1) {
      if (qvUACInitialize() != 0) {
        MessageBoxA(s->hParentWnd, qvcs::TextOf(kTextNoElevation).c_str(), qvcs::TextOf(kCaptionNotice).c_str(),
                    MB_OK);
        return -1;
      }
      const int rc = RecoverCertificateForUAC4Vista(s->hParentWnd, s->nCertLoc, s->nAvailableStorage, szBanner, port,
                                                    strCAIP, strRefNum, strAuthCode, CAType, reserved, nLimitPwd,
                                                    &s->nErrCode, s->szErrMsg);
      qvUACUnInitialize();
      return rc;
    }
    RecoverTarget t;
    t.owner = s->hParentWnd;
    t.availableStorage = s->nAvailableStorage;
    t.certLoc = s->nCertLoc;
    t.code = &s->nErrCode;
    t.text = s->szErrMsg;
    t.textSize = sizeof s->szErrMsg;
    RecoverArgs a{szBanner, port, strCAIP, strRefNum, strAuthCode, CAType, nLimitPwd};
    return RecoverCommon(t, a);
  });
}
