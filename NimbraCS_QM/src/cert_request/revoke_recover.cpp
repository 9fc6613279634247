/*
 * Carries out two certificate operations for the exported calls at the end. A revocation lets the
 * user pick a certificate, asks the CA to revoke it and, unless the reason is a hold, then deletes
 * it from its medium. A recovery fetches pairs from the CA first, lets the user choose one and a
 * target, encrypts its key under the new password and stores it as the key-management pair. Both
 * refuse a CA type without a row before any dialog, and both report through the session's nErrCode
 * and szErrMsg.
 */
#include "cert_request/revoke_recover.h"

#include <uac/request_ctx.h>

#include <NimbraCMP_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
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

#include "issued_store/saved_entry.h"
#include "issued_store/store_step.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "qv_common/torvane_config.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::certreq {
namespace {

// The first two values are the CA type and the id of its wait text. Several types share a text: 1
// and 11 both show 10215, 110 and 212 both show 10219.
constexpr CaRow kRevokeTable[] = {
    {1, 10215},  {11, 10215},  {2, 10220},   {12, 10220},  {3, 10222},   {13, 10222},
    {4, 10221},  {14, 10221},  {101, 10216}, {102, 10218}, {110, 10219}, {212, 10219},
    {120, 10259, 4, 1, 1, true}, {121, 10259, 4, 1, 1, true}, {213, 10217},
};
// BuildCaList gets this array and the next as one rule through kRevokeListRule. Both hold the same
// nine types; one added here alone would not be refused when its list is empty.
constexpr int kRevokeFromField[] = {2, 12, 101, 102, 110, 120, 121, 212, 213};
// 2, 12 and 110 too: an empty list would widen the dialog's choice to every
// certificate of the medium.
constexpr int kRevokeRefused[] = {2, 12, 101, 102, 110, 120, 121, 212, 213};

// The text is the same for all types, so what sets the rows apart is alg, used to encrypt the
// recovered key, and storeType, used both to read the existing entry and to write the new one.
// Types 1 to 4 and 11 to 14 leave these to CaRow's defaults.
constexpr CaRow kRecoverTable[] = {
    {1, kTextRecovering},   {11, kTextRecovering},      {2, kTextRecovering},       {12, kTextRecovering},
    {3, kTextRecovering},   {13, kTextRecovering},      {4, kTextRecovering},       {14, kTextRecovering},
    {101, kTextRecovering, 4, 1, 11}, {120, kTextRecovering, 4, 1, 11}, {213, kTextRecovering, 4, 1, 11},
    {102, kTextRecovering, 41, 1, 3}, {121, kTextRecovering, 41, 1, 3}, {212, kTextRecovering, 41, 1, 3},
    {110, kTextRecovering, 4, 1, 4},
};

constexpr int kReasonHold = 6;  // certificateHold: the certificate may be released again

// The revocation's record and medium given back on every exit: its CSP
// handles, the record, the token context.
struct RevokeHold {
  // Stays null until the selection dialog fills it through RenewArgs::out, so an exit before that
  // has no record to release.
  CertKeyDerData* record = nullptr;
  char card[10] = {};
  // ReleaseCsp works on the record, so it has to run before the record is freed. The token context
  // is closed even when no record was ever chosen.
  ~RevokeHold() {
    plat::Wipe(card, sizeof card);
    if (record) {
      sign::ReleaseCsp(record);
      ZRQV_FreeCertKeyDerData(record);
    }
    sign::ClosePkcs11();
  }
};

// Gives the protocol call a null pointer to go with a length of 0 when the record has no such
// part.
unsigned char* Data(plat::SecureBytes& b) { return b.empty() ? nullptr : b.data(); }
int Length(const plat::SecureBytes& b) { return static_cast<int>(b.size()); }

// The buffer starts zeroed, so the result is an empty string if the folder call writes nothing.
std::string Profile() {
  char profile[MAX_PATH] = {};
  qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
  return std::string(plat::FieldText(profile));
}

// The record stores container names as bytes with a length, which may or may not include a
// terminator. The copy stops at the first NUL or after n bytes: "key1" followed by four NULs with
// n = 8 gives "key1". A null pointer or a length of 0 or less gives an empty name.
std::string Container(const unsigned char* p, int n) {
  if (!p || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size_t(n)));
}

// Step 7: the revoked certificate and its keys off the medium they came from.
// 0, or -1 with the store's code and message in the session.
int DeleteFromMedium(QVSession* s, CertKeyDerData& r, int caType, int medium, char* card, const char* cspName,
                     const char* drive) {
  // Most store calls below write their code and message straight into the session through these
  // two pointers; the CSP and PKCS#11 branches fill it through Fail and FailWithModule instead.
  int* code = &s->nErrCode;
  char* text = s->szErrMsg;
  const char* subject = r.szSubjectDN;
  const WCHAR* entry = r.wszSubjectDN;
  // Private CA entries have their own delete calls, which find the entry by subject alone and take
  // no entry name.
  const bool priv = store::IsPrivateCa(caType);
  switch (medium) {
    case kHard:
    case kRemovable: {
      int rc;
      // This branch uses the 4Vista forms of the same deletions. The broker is declared ahead of
      // them so that its session lasts until they have returned; if it cannot be had, nothing is
      // deleted.
      if (CheckVista(1) == 1) {
        const std::string profile = Profile();
        qvuac::BridgeSession broker;
        if (!broker.Ensure()) return kFail;
        if (medium == kHard)
          rc = priv ? ZRQV_DeleteCertKeyFromHard_PRI4Vista(subject, code, text)
                    : ZRQV_DeleteCertKeyFromHard4Vista(subject, entry, profile.c_str(), code, text);
        else
          rc = priv ? ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista(drive, subject, code, text)
                    : ZRQV_DeleteCertKeyFromFile_Drv4Vista(drive, subject, entry, code, text);
      } else if (medium == kHard) {
        rc = priv ? ZRQV_DeleteCertKeyFromHard_PRI(subject, code, text)
                  : ZRQV_DeleteCertKeyFromHard(subject, entry, code, text);
      } else {
        rc = priv ? ZRQV_DeleteCertKeyFromFile_PRI_Drv(drive, subject, code, text)
                  : ZRQV_DeleteCertKeyFromFile_Drv(drive, subject, entry, code, text);
      }
      return rc == 0 ? kOk : kFail;
    }
    case kICCard: return ZRQV_DeleteCertKeyFromICCard(card, subject, r.szIssuerDN, code, text) == 0 ? kOk : kFail;
    case kCSP: {
      // The provider and key handles come from the record and are still open here, because
      // RevokeHold releases them only when Revoke returns.
      int rc = CSP_DeleteCertificateFormCSPNReg(cspName, static_cast<HCRYPTPROV>(r.hSignProv),
                                                static_cast<HCRYPTKEY>(r.hSignKey),
                                                Container(r.pSignContainer, r.nSignContainerLen).c_str(), r.pCert,
                                                r.nCertLen);
      // The key-management pair follows only once the signing pair is gone, and only if the record
      // carries its certificate. A failure of either deletion ends in the same kErrCspDelete.
      if (rc == 0 && r.nKmCertLen > 0)
        rc = CSP_DeleteCertificateFormCSPNReg(cspName, static_cast<HCRYPTPROV>(r.hKmProv),
                                              static_cast<HCRYPTKEY>(r.hKmKey),
                                              Container(r.pKmContainer, r.nKmContainerLen).c_str(), r.pKmCert,
                                              r.nKmCertLen);
      if (rc != 0) return Fail(s, kErrCspDelete), kFail;
      return kOk;
    }
    case kUsbToken:
    case kBankMemoryToken:
    case kBankResetToken:
      // One call serves all three token kinds, so the medium is passed on to tell them apart.
      return ZRQV_DeleteCertKeyFromUSBToken(subject, "", medium, code, text) == 0 ? kOk : kFail;
    case kPKCS11: {
      // Local buffers, because FailWithModule puts the module's code and text into the session
      // under kErrToken.
      int storeCode = 0;
      char storeText[1024] = {};
      if (ZRQV_DeleteCertKeyFromPKCS11(&ThePkcs11Context(), 0, r.pSignKeyId, r.nSignKeyIdLen, r.pKmKeyId,
                                       r.nKmKeyIdLen, &storeCode, storeText) != 0)
        return FailWithModule(s, kErrToken, storeCode, plat::FieldText(storeText)), kFail;
      return kOk;
    }
    // Any other medium has no deletion here. The CA has already accepted the revocation by now, so
    // this counts as success.
    default: return kOk;
  }
}

// The order matters: CA list and type are checked before the dialog, a token is logged in before
// the request, and the medium is touched only after the CA has accepted. A failed request
// therefore leaves the user's certificate and keys where they were.
int Revoke(QVSession* s, int port, char* caAddr, const char* serial, int certLocation, int option, int reason,
           int caTypeArg, int limitPwd) {
  // Only the low byte names the CA type: 357 (0x165) becomes 101 (0x65) and uses that type's row.
  const int caType = caTypeArg & 0xFF;
  const CaAddress address = SplitAddress(caAddr);
  std::string caList;
  if (BuildCaList(caType, address, kRevokeListRule, caList) != kOk) return Fail(s, kErrCaList), kFail;
  const CaRow* row = FindRow(kRevokeRows, caType);
  if (!row) return Fail(s, kErrCaType), kFail;
  const char* caName = s->szCAName;
  const std::string wait = WaitText(*row, caName);

  SetVKeyOpt(s->szVKeyOption);
  int medium = s->bCertLocSet == 1 ? SetDefaultCertLocation(0, s->nCertLoc, s->nAvailableStorage) : 0;
  // The caller's location replaces the session's default only with bit 0x200 set and a value from
  // 0 to 10. The unsigned cast turns -1 into a huge number, so negative values fail the same test.
  if ((option & 0x200) && static_cast<unsigned>(certLocation) <= 10) medium = certLocation;
  // Bit 0x200 wins over 0x100: an option of 0x300 gives mode 2, not 1.
  const int mode = (option & 0x200) ? 2 : (option & 0x100) ? 1 : 0;

  PromptNotices notices;
  // Declared before the dialog so that every return below it gives back whatever the dialog
  // loaded. The PKCS#11 context is shared through ThePkcs11Context, hence the clearing before it
  // is used again.
  RevokeHold hold;
  sign::ClearPkcs11();
  char cspName[256] = {}, drive[10] = {};
  sign::RenewArgs a;
  a.owner = s->hParentWnd;
  a.caList = caList.c_str();
  a.subject = s->szSubject;
  a.issuer = s->szIssuer;
  a.serial = serial;
  a.mode = mode;
  a.limitPassword = limitPwd;
  a.limitPin = sign::PinTries(*s);
  a.chkMode = TheTorvaneConfig().ChkMode;
  a.bannerPath = s->sBigBannerPath;
  a.out = &hold.record;
  // Works both ways: the default medium goes in, and the medium the user picked comes out. The
  // login, the wait window, the request and the deletion all go by the value that comes out.
  a.location = &medium;
  a.caType = caType;
  a.card = hold.card;
  a.cspName = cspName;
  a.drive = drive;
  a.availableStorage = s->nAvailableStorage;
  a.pkcs11 = &ThePkcs11Context();
  a.providers2 = s->szProviders2;
  a.providers1 = s->szProviders1;
  switch (sign::SelectCertRevokeEx(a)) {
    case 0: break;
    case -2:
      SetErrorCodeMsg(s, 0, kErrPassword, LimitMessage(*row, caName, limitPwd).c_str());
      return kFail;
    case -3: return Fail(s, kErrPin), kFail;
    case -8: return Fail(s, kErrLocationNone), kFail;
    // A cancel, no dialog, or an end the dialog does not name: nothing was chosen.
    default: return Fail(s, kErrCancelled), kFail;
  }
  // A dialog that ends with 0 but hands over no record is treated as a cancel; the reference below
  // needs a record.
  if (!hold.record) return Fail(s, kErrCancelled), kFail;
  CertKeyDerData& r = *hold.record;

  // The request gets this same token context, so the login has to succeed first.
  if (medium == kPKCS11) {
    int code = 0;
    char text[1024] = {};
    if (ZRQV_LoginPKCS11(&ThePkcs11Context(), s->hParentWnd, &code, text) != 0)
      return FailWithModule(s, kErrProtocol, code, plat::FieldText(text)), kFail;
  }
  int code = 0;
  char text[1024] = {};
  int rc;
  {
    // The request works on copies, which leaves the record's own certificate and container data as
    // loaded for DeleteFromMedium. The copies and the wait window go out of scope with this block,
    // before the result is looked at.
    plat::SecureBytes cert = CopySecret(r.pCert, r.nCertLen), key = CopySecret(r.pKey, r.nKeyLen),
                      kmCert = CopySecret(r.pKmCert, r.nKmCertLen), kmKey = CopySecret(r.pKmKey, r.nKmKeyLen);
    WaitWindow waitWindow;
    if (ShowsWaitWindow(medium)) waitWindow.Show(s->hParentWnd, wait);
    // Points into the record without copying. A negative length becomes 0, and without a key id
    // the call gets a null pointer instead of this struct.
    KTO_BIN signKeyId{static_cast<uint32_t>(r.nSignKeyIdLen > 0 ? r.nSignKeyIdLen : 0), r.pSignKeyId};
    std::string host = address.server;
    rc = ZRQV_CERT_Revoke(s->hParentWnd, caType, medium, host.data(), port, reason,
                          static_cast<HCRYPTPROV>(r.hSignProv), Length(cert), Data(cert), Length(key), Data(key),
                          Length(kmCert), Data(kmCert), Data(kmKey), nullptr, &ThePkcs11Context(),
                          r.nSignKeyIdLen > 0 ? &signKeyId : nullptr, nullptr, &code, text);
  }
  if (rc != 0) return FailWithModule(s, kErrProtocol, code, plat::FieldText(text)), kFail;
  // A held certificate may be released later, so it stays on its medium with its keys. For any
  // other reason a failed deletion makes the whole call return kFail although the CA has already
  // revoked the certificate.
  if (reason != kReasonHold && DeleteFromMedium(s, r, caType, medium, hold.card, cspName, drive) != kOk) return kFail;
  return kOk;
}

struct PairsFree {
  void operator()(CertKeyPair* p) const { FreeCertKeyPair(p); }
};

// The recovery on the context's session; its code and message stay there.
int Recover(QVSession* s, const char* banner, int port, char* caIp, const char* refNum, const char* authCode,
            int caType, int limitPwd) {
  const CaAddress address = SplitAddress(caIp);
  const CaRow* row = FindRow(kRecoverRows, caType);
  if (!row) return Fail(s, kErrCaType), kFail;
  const std::string wait = TextOf(kTextRecovering);

  CertKeyPair* list = nullptr;
  tarvok::OwnedBin caCerts;
  int code = 0;
  char text[1024] = {};
  int rc;
  {
    WaitWindow waitWindow;
    waitWindow.Show(s->hParentWnd, wait);
    std::string host = address.server, ref = refNum ? refNum : "";
    // A null code is passed as an empty string. The secure string ends with the block, so the
    // authentication code is not kept through the dialog that follows.
    plat::SecureString auth(authCode ? authCode : "");
    rc = ZRQV_CERT_Recover(s->hParentWnd, caType, host.data(), port, ref.data(), auth.data(), &list, caCerts.get(),
                           &code, text);
  }
  // Takes ownership before the result is tested, so a list handed over by a failed call is freed
  // too.
  std::unique_ptr<CertKeyPair, PairsFree> pairs(list);
  if (rc != 0) return FailWithModule(s, kErrProtocol, code, plat::FieldText(text)), kFail;

  int medium = SetDefaultCertLocation(0, s->nCertLoc, s->nAvailableStorage);
  tarvok::OwnedBin cert, key;
  NewPassword password;
  char drive[10] = {};
  RevokeHold card;  // only its wiped card buffer
  // The dialogs library names the protocol client's list nodes by its own
  // declaration of the same record.
  static_assert(sizeof(RecoveredCertNode) == sizeof(CertKeyPair));
  // The cast has the dialog read the client's nodes under another type. The assertion above
  // compares only sizes, so a field moved in one declaration has to be moved in the other as well.
  const int chosen = sign::SelectCertRecover(s->hParentWnd, limitPwd, &medium, s->nAvailableStorage, banner,
                                             reinterpret_cast<RecoveredCertNode*>(pairs.get()), cert.get(), key.get(),
                                             password.data(), drive, card.card);
  switch (chosen) {
    case 0: break;
    case -2:
    case -8:
      // Both ends show the wait text with the password tries in place of the code's own text.
      SetErrorCodeMsg(s, 0, chosen == -2 ? kErrPassword : kErrLocationNone, nullptr);
      // Runs second on purpose: the call before it has set nErrCode, and this one keeps that code
      // while replacing the text.
      StoreErrorCodeMsg(s, s->nErrCode, LimitMessage(*row, nullptr, limitPwd));
      return kFail;
    default: return Fail(s, kErrCancelled), kFail;
  }
  if (!cert.get()->data || !key.get()->data) return Fail(s, kErrCancelled), kFail;

  auto info = std::make_unique<KTO_CERT_INFO>();
  // The certificate is parsed for its subject, which names the entry to read and to write below.
  const int infoRc =
      KTO_ExtractCertInfo(0, nullptr, cert.get()->data, static_cast<int>(cert.get()->length), 1, info.get());
  if (infoRc != 0) {
    const char* reason = KTO_PKC_GetErrorReason(infoRc, 0);
    const std::string msg = "[Error Code] " + std::to_string(infoRc) + " \n" + (reason ? reason : "");
    char bounded[1024] = {};
    plat::FillField(std::span<char>(bounded), msg);
    SetErrorCodeMsg(s, 0, kErrProtocol, bounded);
    return kFail;
  }
  // The bounded copy is the one name used from here on, so the check for an existing pair and the
  // write address the same entry.
  char subjectField[1024] = {};
  plat::FillField(std::span<char>(subjectField), plat::FieldText(info->subjectDN));
  const std::string subject = subjectField;

  tarvok::OwnedBin encrypted;
  if (KTO_EncryptPrivateKey(encrypted.get(), nullptr, key.get(), nullptr, nullptr, row->alg, 1, 1, password.data()) != 0)
    return Fail(s, kErrKeyEncrypt), kFail;
  // From here on only the encrypted key is needed, so the plain one is dropped before the store is
  // read, the user is asked or anything is written.
  ProtocolOutputs::DropKey(*key.get());

  // The key-management pair only; the CA certificates where the store keeps them.
  const unsigned char* kmCert = cert.get()->data;
  // These pointers borrow from cert, encrypted and caCerts, which must stay unchanged until the
  // write has returned.
  const int kmCertLen = static_cast<int>(cert.get()->length);
  const unsigned char* kmKey = encrypted.get()->data;
  const int kmKeyLen = static_cast<int>(encrypted.get()->length);
  const unsigned char* ca = caCerts.get()->length ? caCerts.get()->data : nullptr;
  const int caLen = static_cast<int>(caCerts.get()->length);
  int* errCode = &s->nErrCode;
  char* errText = s->szErrMsg;
  const bool priv = store::IsPrivateCa(caType & 0xFF);
  // Mail to the entry's current key-management certificate opens only with
  // its key: a pair the entry holds is replaced only on the user's Yes, and
  // an entry that cannot be read is not written over. The card asks its own
  // question, from what it holds (overwrite 0 below).
  if (medium != kICCard) {
    // Has to look where the switch below will write: the drive for a removable medium, otherwise
    // the private or ordinary hard disk entry. A medium without a case of its own is read from the
    // hard disk here and written there too.
    const store::SavedEntry current = medium == kRemovable ? store::SavedEntry::FromDrive(drive, subject, priv)
                                      : priv               ? store::SavedEntry::FromPrivateHard(subject)
                                                           : store::SavedEntry::FromHard(subject, row->storeType);
    if (current.readFailed()) {
      current.ReportReadFailure({errCode, errText, static_cast<int>(sizeof s->szErrMsg)});
      return kFail;
    }
    // Either half of a pair is enough to ask. Any answer but Yes ends as a cancel with nothing
    // written.
    if ((current.hasKmCert() || current.hasKmKey()) &&
        MessageBoxA(s->hParentWnd, TextOf(kTextReplaceKmPair).c_str(), TextOf(kCaptionNotice).c_str(),
                    MB_YESNO | MB_SYSTEMMODAL) != IDYES)
      return Fail(s, kErrCancelled), kFail;
  }
  int wrote;
  switch (medium) {
    case kRemovable:
      // The null and 0 arguments stand where the signing pair would go. The 1 ahead of the error
      // pointers is in the place of the card's overwrite 0: the question about replacing has been
      // settled above.
      wrote = priv ? ZRQV_PutCertKeyToFile_PRI_Drv(drive, subject.c_str(), nullptr, 0, nullptr, 0, kmCert, kmCertLen,
                                                   kmKey, kmKeyLen, ca, caLen, 1, errCode, errText)
                   : ZRQV_PutCertKeyToFile_Drv(drive, subject.c_str(), nullptr, nullptr, 0, nullptr, 0, kmCert,
                                               kmCertLen, kmKey, kmKeyLen, ca, caLen, row->storeType, 1, errCode,
                                               errText);
      break;
    case kICCard:
      // The card's write takes the applet from the issuer of its certificate
      // argument and refuses a key-management pair alone (116): the recovered
      // certificate goes there too, without a key, so the card's signing pair
      // stays and the pair lands in the key-management set. A pair the card
      // holds there is replaced only on the user's Yes.
      wrote = ZRQV_PutCertKeyToICCard(card.card, subject.c_str(), kmCert, kmCertLen, nullptr, 0, kmCert, kmCertLen,
                                      kmKey, kmKeyLen, nullptr, 0, 0, errCode, errText);
      // The user's No to the card's question is reported as the same cancel as a No to the
      // question above.
      if (wrote != 0 && *errCode == CERTMNG_ERR_OVERWRITE_REFUSED) return Fail(s, kErrCancelled), kFail;
      break;
    default: {
      // The hard disk, also for a medium the recovery cannot write: reporting
      // success there would lose the only copy of the recovered key.
      char profile[MAX_PATH] = {};
      plat::FillField(std::span<char>(profile), Profile());
      wrote = priv ? ZRQV_PutCertKeyToHard_PRI(subject.c_str(), nullptr, 0, nullptr, 0, kmCert, kmCertLen, kmKey,
                                               kmKeyLen, ca, caLen, 1, errCode, errText)
                   : ZRQV_PutCertKeyToHard(subject.c_str(), nullptr, nullptr, 0, nullptr, 0, kmCert, kmCertLen, kmKey,
                                           kmKeyLen, ca, caLen, row->storeType, profile, 0, 1, errCode, errText);
      break;
    }
  }
  return wrote == 0 ? kOk : kFail;
}

}  // namespace

// The functions above reach these spans through the header's declarations. They only view the
// tables, which last as long as the program.
const std::span<const CaRow> kRevokeRows{kRevokeTable}, kRecoverRows{kRecoverTable};
const CaListRule kRevokeListRule{kRevokeFromField, kRevokeRefused};

}  // namespace qvcs::certreq

using namespace qvcs::certreq;

// The unnamed parameter is accepted and ignored. Without a session there is nowhere to store a
// code, so the result is a bare kFail.
QVCS_API int QV_RevokeCertificate(QVSession* s, int port, char* strCAAddr, char* strCertSerial, int certLocation,
                                  int revokeOption, int, int nReason, int CAType, int nLimitPwd) {
  return plat::Guarded(kFail, [&] {
    if (!s) return kFail;
    return Revoke(s, port, strCAAddr, strCertSerial, certLocation, revokeOption, nReason, CAType, nLimitPwd);
  });
}

QVCS_API int QV_RecoverCertificateCommon(QVRequestCtx* ctx, char* szBanner, int port, char* strCAIP, char* strRefNum,
                                         char* strAuthCode, int CAType, int, int nLimitPwd) {
  return plat::Guarded(kFail, [&] {
    if (!ctx) return kFail;
    CtxSession session(*ctx);
    const int rc = Recover(session.get(), szBanner, port, strCAIP, strRefNum, strAuthCode, CAType, nLimitPwd);
    // Runs on failure as well as success, because Recover leaves its code and message on the
    // temporary session and the caller sees only the context.
    session.WriteBack(*ctx);
    return rc;
  });
}

QVCS_API int QV_RecoverCertificate(QVSession* s, char* szBanner, int port, char* strCAIP, char* strRefNum,
                                   char* strAuthCode, int CAType, int reserved, int nLimitPwd) {
  return plat::Guarded(kFail, [&] {
    if (!s) return kFail;
    // From Windows Vista on the recovery runs elevated, whatever this process's level.
    if (CheckVista(0) == 1) {
      // A CA type the recovery does not know is refused here as the direct
      // path refuses it, before anyone is asked to elevate.
      if (!FindRow(kRecoverRows, CAType)) return Fail(s, qvcs::certreq::kErrCaType), kFail;
      qvuac::BridgeSession broker;
      if (!broker.Ensure()) {
        MessageBoxA(s->hParentWnd, qvcs::TextOf(kTextNoElevation).c_str(),
                    qvcs::TextOf(qvcs::certreq::kCaptionNotice).c_str(), MB_OK);
        return kFail;
      }
      // Writes its code and message straight into the session, so nothing has to be copied back as
      // on the direct path.
      const int rc = RecoverCertificateForUAC4Vista(s->hParentWnd, s->nCertLoc, s->nAvailableStorage, szBanner, port,
                                                    strCAIP, strRefNum, strAuthCode, CAType, reserved, nLimitPwd,
                                                    &s->nErrCode, s->szErrMsg);
      return rc;
    }
    auto ctx = std::make_unique<QVRequestCtx>();
    std::memset(ctx.get(), 0, sizeof(QVRequestCtx));
    // Recover reads just these three inputs from its session. Another one would have to be carried
    // over here and in the elevated call's arguments. Window handles fit in 32 bits on Windows, so
    // the cast loses nothing.
    ctx->hParentWnd = static_cast<uint32_t>(s->hParentWnd);
    ctx->nAvailableStorage = s->nAvailableStorage;
    ctx->nCertLoc = s->nCertLoc;
    const int rc = QV_RecoverCertificateCommon(ctx.get(), szBanner, port, strCAIP, strRefNum, strAuthCode, CAType,
                                               reserved, nLimitPwd);
    qvcs::StoreErrorCodeMsg(s, ctx->nErrCode, plat::FieldText(ctx->szErrMsg));
    return rc;
  });
}
