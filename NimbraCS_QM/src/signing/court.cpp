// Signing with a court IC card, through the court sign dialogs.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>

#include <cstring>
#include <string>

#include "qv_common/errors.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::sign {
namespace {

// Signs a text with the key of a court IC card and hands the page the encoded signature. Both
// exported calls pack their arguments into one CourtCall and go through Run, which clears the
// outputs and frees a result left by a failed call. SignCourt then confirms, loads the session,
// gets a certificate record from a silent card read or from a dialog, signs in software and
// encodes. The automatic call shares this path but skips the silent read and the options that move
// the location. Error codes go into the session; the return value tells only success from failure.
constexpr int kErrNoCard = -706, kErrFactoryPin = 145, kErrCourt136 = 136, kErrNotCorporate = 137;

struct CourtCall {
  QVSession* s;
  const char* gate;
  const char* caList;
  const char* serialFilter;
  unsigned forcedLocation;
  const char* text;
  const char* serverCert;
  int option;
  const char* title;
  int tries;
  QVSignExData* extra;
  const char* shown;
  int court;
  const char* cardPin;  // the automatic call's
  bool automatic;
};

// Bit 0x2 is tested first, so 0x20002 gives mode 1. SignCourt tries the silent card read in mode 1
// only.
int CourtMode(int option) {
  if (option & 0x2) return 1;
  if (option & 0x20000) return 2;
  return 0;
}

// Step 4: the court card read with the session's password. 1 chosen, 0 the
// dialog decides, -1 the call ends.
int SilentCourt(const CourtCall& c, Secrets& secrets, Record& rec) {
  QVSession* s = c.s;
  CertKeyDerData* out = nullptr;
  int rc = GetICCardCertKeyFromCache4Court(c.gate, &out, 0, secrets.password.c_str(), secrets.IcCardPinArg(),
                                           c.caList, c.tries, c.court, &s->nErrCode, s->szErrMsg);
  // The record takes whatever the reader left in out before rc is looked at, so data returned
  // along with an error is released too.
  rec.reset(out);
  if (rc == 0 && rec) return 1;
  rec.reset();
  // Wiped before the result is sorted, so a dialog that follows does not start from the values
  // that just failed.
  secrets.Wipe();
  int code = 0;
  switch (rc) {
    case 101: code = kErrCourt136; break;
    case 106: code = kErrCancelled; break;
    case 107: code = kErrCardRead; break;
    case 145: code = kErrFactoryPin; break;
    // Codes not listed let SignCourt open the dialog, while the listed ones end the call: 106
    // stores kErrCancelled, returns -1 and no dialog appears.
    default: return 0;
  }
  ClosePkcs11();
  Fail(s, code);
  return -1;
}

// Two results depend on the caller: -4 becomes 136 for the automatic call and -706 otherwise, and
// -6 stores 137 for the automatic call only.
int CourtFailure(QVSession* s, int result, int tries, bool automatic) {
  switch (result) {
    case -6:
      if (automatic) Fail(s, kErrNotCorporate);
      break;
    case -5: Fail(s, kErrFactoryPin); break;
    case -4: Fail(s, automatic ? kErrCourt136 : kErrNoCard); break;
    case -3: Fail(s, kErrCardRead); break;
    case -2: FailPasswordTries(s, tries); break;
    case -1: Fail(s, kErrCancelled); break;
    default: break;
  }
  return kFail;
}

int SignCourt(const CourtCall& c, char** result, int* resultLen) {
  QVSession* s = c.s;
  if (c.option & 0x1) {
    if (SignInfo(s->hParentWnd, c.title && *c.title ? c.title : nullptr, c.shown) == 0) {
      Fail(s, kErrConfirm);
      return kFail;
    }
  }
  LookupSession(s, c.gate);
  char filePath[1024];
  FillFilePath(*s, filePath);
  // The card is only the starting location: the default location may replace it, and a forced one,
  // applied later, wins over both.
  s->nLocation = kLocICCard;
  const int mode = CourtMode(c.option);
  Secrets secrets;
  Record rec;
  int silent = 0;
  if (!c.automatic) {
    if (mode == 1 && (s->nSecContext & 0x40)) OpenSecrets(s, secrets);
    if (s->bCertLocSet == 1 && mode != 1)
      s->nLocation = SetDefaultCertLocation(s->nLocation, s->nCertLoc, s->nAvailableStorage);
    // The location is unsigned here, so an argument of -1 becomes a huge number and fails the
    // test: only 0 to 10 force a location.
    if ((c.option & 0x20000) && c.forcedLocation <= 10) s->nLocation = static_cast<int>(c.forcedLocation);
    if ((c.option & 0x40000) && c.extra) ApplyExtraData(s, c.extra, secrets);
    if (mode == 1 && (s->nSecContext & 0x40) && (s->nSecContext & 0x20) && !secrets.password.empty()) {
      silent = SilentCourt(c, secrets, rec);
      if (silent < 0) return kFail;
    }
  }
  int selection = 0;
  if (silent == 0) {
    PromptBegin();
    SelectBuffers buffers;
    SelectArgs a = CommonArgs(s, c.gate, c.caList, c.tries, secrets, buffers, filePath);
    ClearPkcs11();
    a.serialFilter = c.serialFilter;
    a.selectionMode = mode;
    a.wantRandom = (!c.automatic && (c.option & (0x4 | 0x80000))) ? 1 : 0;
    a.plain = c.text;
    // The automatic selection gets the caller's card PIN in the password field and no separate IC
    // card PIN, replacing whatever CommonArgs put there.
    if (c.automatic) {
      a.password = c.cardPin;
      a.icCardPin = nullptr;
      selection = SelectCertSignExAuto4Court(a, c.court);
    } else {
      selection = SelectCertSignEx4Court(a, c.court);
    }
    rec.reset(buffers.chosen);
    PromptEnd();
    // The secrets must outlast the selection call, whose arguments may point into them.
    secrets.Wipe();
    RewriteConfig();
  }
  // A successful silent read leaves selection at 0, so one test serves both routes; a zero result
  // without a record is a failure as well.
  if (selection != 0 || !rec) {
    rec.reset();
    return CourtFailure(s, selection, c.tries, c.automatic);
  }
  if ((c.option & 0x4) && VerifyIdentity(s, *rec, c.option, c.serverCert, false) != 0) return kFail;
  SignRequest req;
  req.session = s;
  req.record = rec.get();
  req.location = kLocICCard;  // the key read from the card signs in software
  req.signWord = SignOptionWord(c.option, false);
  req.plain = reinterpret_cast<const unsigned char*>(c.text);
  req.plainLength = c.text ? std::strlen(c.text) : 0;
  SignOutput output;
  if (SignByLocation(req, output) != 0) return kFail;
  std::string text;
  // The null record keeps ResultText from appending the signer's details, and the mask passes on
  // only the encoding and inner-content bits.
  if (ResultText(s, output, nullptr, c.option & (0x100 | 0x10000), text) != 0) return kFail;
  if (HandOut(text, result, resultLen) != 0) {
    Fail(s, kErrNoMemory);
    return kFail;
  }
  return kOk;
}

int Run(const CourtCall& c, char** result, int* resultLen) {
  if (result) *result = nullptr;
  if (resultLen) *resultLen = 0;
  if (!c.s || !result || !resultLen) return kFail;
  return plat::Guarded(kFail, [&] {
    int rc = SignCourt(c, result, resultLen);
    if (rc != 0) {
      if (*result) QV_Free(*result);
      *result = nullptr;
      *resultLen = 0;
    }
    return rc;
  });
}

}  // namespace
}  // namespace qvcs::sign

using namespace qvcs::sign;

QVCS_API int QV_SignData4OEM(QVSession* session, const char* gateAddress, const char* caList,
                             const char* serialFilter, int forcedLocation, const char* text, const char* serverCert,
                             int nOption, const char* title, int passwordTries, QVSignExData* extra,
                             const char* shownText, char** result, int* resultLen, int courtOption) {
  CourtCall c{session, gateAddress, caList, serialFilter, static_cast<unsigned>(forcedLocation), text, serverCert,
              nOption, title, passwordTries, extra, shownText, courtOption, nullptr, false};
  return Run(c, result, resultLen);
}

// Location 11 lies just above the accepted 0 to 10 and so forces nothing; the two ignored integers
// only keep their places in the argument list.
QVCS_API int QV_SignDataAuto4OEM(QVSession* session, const char* gateAddress, const char* caList,
                                 const char* serialFilter, int /*ignored1*/, const char* text, const char* serverCert,
                                 int nOption, const char* title, const char* cardPin, int passwordTries,
                                 int /*ignored2*/, const char* shownText, char** result, int* resultLen,
                                 int courtOption) {
  CourtCall c{session, gateAddress, caList, serialFilter, 11, text, serverCert, nOption, title, passwordTries,
              nullptr, shownText, courtOption, cardPin, true};
  return Run(c, result, resultLen);
}
