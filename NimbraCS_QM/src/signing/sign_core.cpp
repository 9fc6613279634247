// The sign core: a page signs bytes with the certificate the user chooses in
// the sign dialog, or with the session's own one silently.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/user.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/pkcs8.h>

#include <cstring>
#include <string>

#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "signing/choose.h"
#include "signing/dialogs.h"
#include "signing/steps.h"
#include "tvn_requests/requests.h"

namespace qvcs::sign {
namespace {

// Signs the page's bytes with a certificate read silently from the session's medium or chosen in a
// dialog, and returns the encoded signature. SignDataEx runs the steps in order: argument check,
// confirmation, choice of signer, identity envelope, optional copy to a USB token, signature,
// encoding and copies for the page. ChooseSigner loads the session and tries SilentSelection
// before Dialog; either one delivers a Record that owns the certificate and key data. The steps
// share the QVSession, which carries the location and the error. QV_SignData is the text form of
// QV_SignDataEx.
constexpr int kTokenPinKind = 3, kTokenPasswordKind = 0;
constexpr int kTokenPin = 128;
constexpr int kKeyEncryption = 4;

// The token-copy bits win over the others, and 0x20000 wins over 0x2, so 0x20002 gives mode 2
// here, while CourtMode ranks those two the other way round. Only mode 1 lets ChooseSigner try the
// silent path.
int SelectionMode(int option) {
  if (option & (0x20 | 0x40)) return 1;
  if (option & 0x20000) return 2;
  if (option & 0x2) return 1;
  return 0;
}

}  // namespace

// The selection's result as the page's error: -1 for every failure.
int SelectionFailure(QVSession* s, int result, int tries) {
  switch (result) {
    case -1: Fail(s, kErrCancelled); break;
    case -2: FailPasswordTries(s, tries); break;
    case -3: Fail(s, kErrCardRead); break;
    case -4: Fail(s, kErrHtmlChanged); break;
    case -5: Fail(s, kErrHtmlView); break;
    case -6: Fail(s, kErrPin); break;
    // The dialogs answer -7 when their library or export is missing, so this is a failure to show
    // the dialog and not a choice of the user.
    case -7: FailDialog(s); break;
    case -8: Fail(s, kErrNoMedium); break;
    default: break;  // the silent path stored its own
  }
  return kFail;
}

namespace {

// Step 9: the session's certificate without a dialog. 1 when it decided
// (result in *selection, record in rec), 0 when the dialog is to be shown,
// -1 when the call ends (error stored).
int SilentSelection(const SignCall& c, Secrets& secrets, Record& rec, int& selection) {
  QVSession* s = c.s;
  CertKeyDerData* out = nullptr;
  // Option 0x4 later seals the VID random into the identity envelope, so the readers are asked for
  // it here.
  const int want = (c.option & 0x4) ? 1 : 0, pid = PidFlag(*s);
  char mediumText[1024] = {};
  int mediumCode = 0;
  switch (s->nLocation) {
    case kLocHard:
    case kLocRemovable:
      // Leaving the switch means that the silent path has no answer: the secrets are wiped below
      // and the dialog opens.
      if (secrets.password.empty()) break;
      if (GetCertKeyFromCachePID(c.gate, &out, s->szSubject, s->szIssuer, secrets.password.c_str(), c.caList,
                                 s->nLocation, s->szPin, nullptr, want, pid, &mediumCode, mediumText) == 0) {
        rec.reset(out);
        selection = 0;
        return 1;
      }
      // The first reset takes over whatever a failed read returned and the second releases it, so
      // the dialog starts with an empty record.
      rec.reset(out);
      rec.reset();
      break;
    case kLocBankToken1:
    case kLocBankToken2: {
      // A missing PIN or password leads to the dialog. Once the token has been tried, though, a
      // failure ends the call with the medium's error, unlike the disk and card cases, which fall
      // back to the dialog.
      if (!s->szPin[0] || secrets.password.empty()) break;
      const char* serial = c.extra ? c.extra->tokenSerial : nullptr;
      int rc = GetCertKeyFromCachePID(c.gate, &out, s->szSubject, s->szIssuer, secrets.password.c_str(), c.caList,
                                      s->nLocation, s->szPin, serial, want, pid, &mediumCode, mediumText);
      rec.reset(out);
      // The PIN serves one read, successful or not; unless it is set again, the next silent
      // attempt finds it empty and goes to the dialog.
      plat::Wipe(s->szPin, sizeof s->szPin);
      if (rc != 0) {
        secrets.Wipe();
        SetMediumErrorCodeMsg(s, s->nLocation, rc, mediumCode, mediumText);
        return -1;
      }
      selection = 0;
      // A non-zero result of SetSessionInfo goes out as the selection, and SignDataEx then drops
      // the record although the key was read.
      if ((c.option & 0x40000) && c.extra)
        selection = SetSessionInfo(s, c.gate, s->szSubject, s->szIssuer, s->nLocation,
                                   c.extra->password ? c.extra->password : "");
      return 1;
    }
    case kLocICCard:
      if (secrets.password.empty() || secrets.icCardPin.empty()) break;
      // The reader's display argument is a number here (its prompt text): the first one.
      if (GetICCardCertKeyFromCachePID(c.gate, &out, 0,
                                       secrets.password.c_str(), secrets.icCardPin.data(), c.caList, c.tries, pid,
                                       &s->nErrCode, s->szErrMsg) == 0) {
        rec.reset(out);
        selection = 0;
        return 1;
      }
      rec.reset(out);
      rec.reset();
      break;
    case kLocPKCS11:
      if (secrets.pkcs11.empty()) break;
      // The token is opened in the shared context that SignToken later signs with, so success
      // leaves it open until MediumHold closes it. The login runs only after a successful read.
      if (GetPKCS11CertKeyFromCachePID(&ThePkcs11Context(), c.gate, s->szSubject, s->szIssuer, c.caList,
                                       secrets.pkcs11.c_str(), &out, pid) == 0 &&
          LogInCachedToken(out, want == 1)) {
        rec.reset(out);
        selection = 0;
        return 1;
      }
      rec.reset(out);
      rec.reset();
      // A token the reader opened is not left open behind the dialog.
      ClosePkcs11();
      break;
    default: break;
  }
  // Only the cases that broke out of the switch arrive here, so the dialog does not receive values
  // that have just failed.
  secrets.Wipe();
  return 0;
}

int Dialog(const SignCall& c, Secrets& secrets, Record& rec, char (&filePath)[1024]) {
  QVSession* s = c.s;
  PromptBegin();
  SelectBuffers buffers;
  SelectArgs a = CommonArgs(s, c.gate, c.caList, c.tries, secrets, buffers, filePath);
  HandDialogOptions(*s);
  ClearPkcs11();
  a.serialFilter = c.serialFilter;
  a.selectionMode = SelectionMode(c.option);
  a.wantRandom = (c.option & (0x4 | 0x80000)) ? 1 : 0;
  a.dialogKind = (c.option & (0x20 | 0x40)) ? 64 : 0;
  // The dialog shows the bytes as a text: it gets a terminated copy, never a read past their end.
  const std::string plainText(reinterpret_cast<const char*>(c.plain), c.plain ? static_cast<size_t>(c.plainLength) : 0);
  a.plain = plainText.c_str();
  a.plainFlag = (c.option & 0x8000) ? 1 : 0;
  a.optionA = c.dialogOption;
  a.optionB = (c.option & 0x800) ? 2 : 1;
  // The HTML selection needs both its option bit and a text to show; with the bit alone the
  // ordinary dialog opens.
  int result = ((c.option & 0x200000) && c.shown) ? SelectCertSignExHTML(a, c.shown) : SelectCertSignEx(a);
  // Ownership moves to the record whatever the result, so a certificate returned along with an
  // error is released when the caller resets it.
  rec.reset(buffers.chosen);
  return result;
}

}  // namespace

// The return value is kFail only when the silent path ended the call and stored its error. A
// failed dialog still returns kOk with a non-zero selection, so a caller must check the return,
// the selection and the record.
int ChooseSigner(const SignCall& c, Secrets& secrets, Record& rec, int& selection) {
  QVSession* s = c.s;
  LookupSession(s, c.gate);
  char filePath[1024];
  FillFilePath(*s, filePath);
  const int mode = SelectionMode(c.option);
  if (mode == 1 && (s->nSecContext & 0x40)) OpenSecrets(s, secrets);
  // Mode 1 keeps the session's own location, because the silent read looks there for the session's
  // certificate.
  if (s->bCertLocSet == 1 && mode != 1)
    s->nLocation = SetDefaultCertLocation(s->nLocation, s->nCertLoc, s->nAvailableStorage);
  // Applied after the default location so that the caller's choice wins.
  if ((c.option & 0x20000) && c.forcedLocation <= 10) s->nLocation = static_cast<int>(c.forcedLocation);
  if ((c.option & 0x40000) && c.extra) ApplyExtraData(s, c.extra, secrets);

  selection = 0;
  int silent = 0;
  // Both context bits are needed: with 0x40 alone the secrets are opened but go to the dialog,
  // while 0x60 allows the silent read.
  if (mode == 1 && (s->nSecContext & 0x40) && (s->nSecContext & 0x20)) {
    silent = SilentSelection(c, secrets, rec, selection);
    if (silent < 0) return kFail;
  }
  if (silent == 0) selection = Dialog(c, secrets, rec, filePath);
  return kOk;
}

// Step 13: the chosen certificate into a bank USB token reset with a new PIN.
int CopyToToken(const SignCall& c, const CertKeyDerData& r) {
  QVSession* s = c.s;
  // Bit 0x40 wins when 0x20 is set as well, and the same flag picks both the location and the
  // matching reset routine.
  const bool first = (c.option & 0x40) != 0;
  const int location = first ? kLocBankToken1 : kLocBankToken2;
  plat::SecureString pin(kTokenPin, '\0'), password(kTokenPin, '\0');
  if (GetPWD(s->hParentWnd, kTokenPinKind, pin.data(), kTokenPin) == 0) {
    Fail(s, kErrNotEntered);
    return kFail;
  }
  int code = 0;
  char text[1024] = {};
  int rc = first ? ZRQV_ResetUSBTokenKB(static_cast<int>(s->hParentWnd), pin.data(), location, &code, text)
                 : ZRQV_ResetUSBTokenZIVI(pin.c_str(), location, &code, text);
  if (rc != 0) {
    Fail(s, kErrToken);
    return kFail;
  }
  if (GetPWD(s->hParentWnd, kTokenPasswordKind, password.data(), kTokenPin) == 0) {
    Fail(s, kErrNotEntered);
    return kFail;
  }
  KTO_BIN key{static_cast<uint32_t>(r.nKeyLen), r.pKey};
  KTO_ENC_PRIVKEY_INFO info{};
  tarvok::OwnedBin encrypted;
  // The password buffer is 128 characters of zero padding, so its length comes from strlen; a
  // password of 8 characters gives a secret of 8 bytes, not 128.
  KTO_BIN secret{static_cast<uint32_t>(std::strlen(password.c_str())),
                 reinterpret_cast<unsigned char*>(password.data())};
  KTO_BIN random{static_cast<uint32_t>(r.nRandomLen), r.pRandom};
  // The record holds the key as an RSAPrivateKey, as every medium's reader
  // hands it out (no PrivateKeyInfo to decode); the record keeps its buffers.
  info.pbeAlg = kKeyEncryption;
  info.keyKind = KTO_KEY_RSA;
  info.privateKey = &key;
  // A record without a random leaves vidRandom null, and the key is then encoded without one.
  if (r.pRandom && r.nRandomLen) info.vidRandom = &random;
  rc = KTO_PKCS8_EncodeEncPrivKeyInfo(encrypted.get(), &info, &secret);
  if (rc != 0) {
    Fail(s, kErrToken);
    return kFail;
  }
  // The key goes to the token only in the encrypted form made above, together with the PIN given
  // at the reset.
  rc = ZRQV_PutCertKeyToUSBToken(r.pCert, r.nCertLen, encrypted.get()->data,
                                 static_cast<int>(encrypted.get()->length), nullptr, 0, nullptr, 0, 1, pin.c_str(),
                                 location, &s->nErrCode, s->szErrMsg);
  if (rc != 0) {
    // The box shows the message the token call left in the session, so it has to come before Fail,
    // which stores an error there.
    MessageBoxA(0, s->szErrMsg, "Certificate Save error", MB_SYSTEMMODAL);
    Fail(s, kErrToken);
    return kFail;
  }
  return kOk;
}

namespace {

// Step 17's copies for the page (0x80000, software keys).
void FillExtra(QVSignExData* extra, const CertKeyDerData& r) {
  // These three only point into the record, which is freed when SignDataEx returns, so the page
  // has to be given copies.
  KTO_BIN cert{static_cast<uint32_t>(r.nCertLen), r.pCert};
  KTO_BIN key{static_cast<uint32_t>(r.nKeyLen), r.pKey};
  KTO_BIN random{static_cast<uint32_t>(r.nRandomLen), r.pRandom};
  KTO_BIN_Copy(&extra->cert, &cert);
  KTO_BIN_Copy(&extra->key, &key);
  KTO_BIN_Copy(&extra->vidRandom, &random);
  extra->storeType = r.nHardCertType;
}

int SignDataEx(const SignCall& c, char** result, int* resultLen) {
  QVSession* s = c.s;
  // The page gives the bytes and their count: a count that names no bytes is
  // refused before anything is shown or sent.
  if (c.plainLength < 0 || (c.plainLength > 0 && !c.plain)) {
    Fail(s, kErrArgument);
    return kFail;
  }
  const int signWord = SignOptionWord(c.option, true);
  // Step 2: the confirmation comes before anything reaches the session manager.
  if ((c.option & 0x1) && !(c.option & 0x200000)) {
    if (SignInfo(s->hParentWnd, c.title && *c.title ? c.title : nullptr, c.shown) == 0) {
      Fail(s, kErrConfirm);
      return kFail;
    }
  }
  Secrets secrets;
  Record rec;
  int selection = 0;
  if (ChooseSigner(c, secrets, rec, selection) != 0) return kFail;
  // Step 11: a second begin notice after a dialog, then every exit ends the prompt.
  PromptBegin();
  secrets.Wipe();
  RewriteConfig();
  struct Ending {
    ~Ending() { PromptEnd(); }
  } ending;
  if (selection != 0 || !rec) {
    rec.reset();
    // MediumHold does not exist yet on this path, so a token that the selection opened is closed
    // by hand.
    ClosePkcs11();
    return SelectionFailure(s, selection, c.tries);
  }
  // Must be declared after rec and ending: locals are destroyed in reverse order, so the medium is
  // let go first, while the record still holds its handles, then the prompt ends and the record is
  // freed last.
  MediumHold hold(rec, s->nLocation);
  // A copy to a token also asks for the VID check, so with 0x4 set an ID number that does not
  // match the certificate stops the call before CopyToToken resets anything.
  if ((c.option & 0x4) && VerifyIdentity(s, *rec, c.option, c.serverCert, (c.option & (0x20 | 0x40)) != 0) != 0)
    return kFail;
  if ((c.option & (0x20 | 0x40)) && CopyToToken(c, *rec) != 0) return kFail;
  if ((c.option & 0x100000) && SetCertLocation(c.gate, s->nLocation) < 0) {
    // Only remembered for the next call: a failure changes nothing here.
  }
  SignRequest req;
  req.session = s;
  req.record = rec.get();
  req.location = s->nLocation;
  req.signWord = signWord;
  req.pkcs1 = (c.option & 0x800000) != 0;
  req.plain = c.plain;
  req.plainLength = c.plainLength > 0 ? static_cast<size_t>(c.plainLength) : 0;
  SignOutput output;
  if (SignByLocation(req, output) != 0) return kFail;
  std::string text;
  // Bit 0x10000 asks for the inner content of a CMS message, which a PKCS#1 signature does not
  // have, so it is removed for that form.
  if (ResultText(s, output, rec.get(), output.pkcs1 ? c.option & ~0x10000 : c.option, text) != 0) return kFail;
  if (HandOut(text, result, resultLen) != 0) {
    Fail(s, kErrNoMemory);
    return kFail;
  }
  // Runs after the result is handed out, so a failed call copies no key. Only SignSoftware sets
  // the software flag; keys used through a CSP, a token or the mobile service are not copied.
  if ((c.option & 0x80000) && c.extra && output.software) FillExtra(c.extra, *rec);
  return kOk;
}

}  // namespace
}  // namespace qvcs::sign

using namespace qvcs::sign;

QVCS_API int QV_SignDataEx(QVSession* session, const char* gateAddress, const char* caList, const char* serialFilter,
                           int forcedLocation, const unsigned char* plain, int plainLen, const char* serverCert,
                           int nOption, const char* title, int passwordTries, QVSignExData* extra,
                           const char* shownText, char** result, int* resultLen) {
  if (result) *result = nullptr;
  if (resultLen) *resultLen = 0;
  // The outputs are cleared before this test, so even a refused call leaves the page no stale
  // pointer to free.
  if (!session || !result || !resultLen) return kFail;
  return plat::Guarded(kFail, [&] {
    SignCall c{session,
               gateAddress,
               caList,
               serialFilter,
               static_cast<unsigned>(forcedLocation),
               plain,
               plainLen,
               serverCert,
               nOption,
               title,
               passwordTries,
               extra,
               shownText,
               1};
    int rc = SignDataEx(c, result, resultLen);
    if (rc != 0) {
      if (*result) QV_Free(*result);
      *result = nullptr;
      *resultLen = 0;
    }
    return rc;
  });
}

// The length comes from strlen, so signing stops at the first zero byte; data that may contain
// zeros needs QV_SignDataEx with an explicit count. A null text becomes length 0, which passes the
// argument check there. No shown text is passed, so the selection is the ordinary dialog.
QVCS_API int QV_SignData(QVSession* session, const char* gateAddress, const char* caList, const char* serialFilter,
                         int forcedLocation, const char* text, const char* serverCert, int nOption, const char* title,
                         int passwordTries, QVSignExData* extra, char** result, int* resultLen) {
  const int length = text ? static_cast<int>(std::strlen(text)) : 0;
  return QV_SignDataEx(session, gateAddress, caList, serialFilter, forcedLocation,
                       reinterpret_cast<const unsigned char*>(text), length, serverCert, nOption, title,
                       passwordTries, extra, nullptr, result, resultLen);
}
