/*
 * Holds what the certificate request and renewal flows share: the tables from CA type to texts and
 * encryption values, the reading of the CA address and options, the password and token steps
 * before the exchange, and the checks and key encryption after it. SplitAddress feeds BuildCaList,
 * and the ProtocolOutputs record filled by the exchange goes to EncryptKeys. Most steps record
 * their error in the session and return a code, while BuildCaList leaves the reporting to its
 * caller. Small scope objects restore the password level, close prompts and wipe secrets on every
 * way out.
 */
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <oskel/envelope.h>
#include <plat/user.h>
#include <tarvok/bin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cert_request/request_common.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::certreq {
namespace {

// A row that stops after the text id takes CaRow's defaults for the rest. Types 120 and 121 end in
// true because their text 10257 has a %s for the CA's name.
constexpr CaRow kRequestTable[] = {
    {1, 10193}, {11, 10193}, {2, 10199}, {12, 10199}, {3, 10201}, {13, 10201}, {4, 10200}, {14, 10200},
    {101, 10194, 4, 1, 11},
    {102, 10196, 10, 11, 3},
    {110, 10197, 4, 1, 4},
    {120, 10257, 4, 1, 11, true},
    {121, 10257, 10, 11, 3, true},
    {202, 10198, 41, 11, 3},
    {203, 10228, 4, 1, 11},
    {204, 10229, 4, 1, 11},
    {212, 10197, 41, 11, 3},
    {213, 10195, 4, 1, 11},
};

// Type 202 has a request row but none here, so FindRow gives null when it is looked up for a
// renewal.
constexpr CaRow kRenewalTable[] = {
    {1, 10207}, {11, 10207}, {2, 10212}, {12, 10212}, {3, 10214}, {13, 10214}, {4, 10213}, {14, 10213},
    {101, 10208},
    {102, 10210, 10, 11},
    {110, 10211},
    {120, 10258, 4, 1, 1, true},
    {121, 10258, 10, 11, 1, true},
    {203, 10230},
    {204, 10231},
    {212, 10211, 41, 11},
    {213, 10209},
};

// Types that take their CA list from the address. 1 and 11 are absent because BuildCaList settles
// them before it consults the rule.
constexpr int kRenewalFromField[] = {101, 102, 110, 120, 121, 203, 204, 212, 213};
// 110, 203 and 204 too: an empty list would widen the dialog's choice to
// every certificate of the medium.
constexpr int kRenewalRefused[] = {101, 102, 110, 120, 121, 203, 204, 212, 213};

bool Contains(std::span<const int> set, int v) { return std::find(set.begin(), set.end(), v) != set.end(); }

}  // namespace

// The spans view static tables, so a row pointer from FindRow stays valid for the life of the
// program.
const std::span<const CaRow> kRequestRows{kRequestTable}, kRenewalRows{kRenewalTable};
const CaListRule kRenewalListRule{kRenewalFromField, kRenewalRefused};

// Cuts the caller's buffer in place: "host;A,B" gives server "host" and list "A,B". The semicolon
// is overwritten, so a second call on the same buffer would find no list. "host;" still sets
// hasList, with an empty list.
CaAddress SplitAddress(char* text) {
  CaAddress a;
  if (!text) return a;
  if (char* semi = std::strchr(text, ';')) {
    *semi = '\0';
    a.list = semi + 1;
    a.hasList = true;
  }
  a.server = text;
  return a;
}

// Compares the low byte alone, so 357 (0x165) finds the row of 101. Callers must expect null for a
// type the table lacks.
const CaRow* FindRow(std::span<const CaRow> table, int caType) {
  const int low = caType & 0xFF;
  for (const CaRow& r : table)
    if (r.caType == low) return &r;
  return nullptr;
}

// Works on a copy, so the shared table keeps its own text for the court's corporate type.
CaRow ElevatedRow(const CaRow& row) {
  CaRow r = row;
  if (r.caType == kCourtCorporate) r.textId = 10197;
  return r;
}

// Exactly one of 0x1000 and 0x2000 comes out: 0x1000 wins when both are set and is the default
// when neither is. Option 0x2002 gives 0x2001, and 0x3000 gives 0x1000.
int ProtocolFlags(int option) {
  int flags = (option & 0x2) ? 0x1 : 0;
  flags |= ((option & 0x1000) || !(option & 0x2000)) ? 0x1000 : 0x2000;
  return flags;
}

int BuildCaList(int caType, const CaAddress& address, const CaListRule& rule, std::string& list) {
  const int low = caType & 0xFF;
  list.clear();
  if (low == 1) {
    list = "yessignCA,yessignCA Class 1";
    return kOk;
  }
  // The length limit applies just to types that would use the list; for the others an overlong one
  // is ignored.
  if (address.hasList && address.list.size() > kCaListMax && (low == 11 || Contains(rule.fromField, low)))
    return kErrCaList;
  if (low == 11) {
    list = address.hasList && !address.list.empty() ? address.list : "yessignCA-TEST";
    return kOk;
  }
  if (!Contains(rule.fromField, low)) return kOk;
  if (!address.hasList && Contains(rule.refusedWithout, low)) return kErrCaList;
  list = address.list;
  return kOk;
}

// Stands in for printf so that a text with unexpected specifiers cannot read arguments that were
// not passed. The first %s and the first %d are filled: "%s: %d%%" with "X" and 3 gives "X: 3%". A
// null name fills in nothing, and a null number leaves %d as written.
std::string FillText(std::string_view format, const char* name, const int* number) {
  std::string out;
  bool nameUsed = false, numberUsed = false;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char next = format[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
    } else if (next == 's' && !nameUsed) {
      out += name ? name : "";
      nameUsed = true;
      ++i;
    } else if (next == 'd' && number && !numberUsed) {
      out += std::to_string(*number);
      numberUsed = true;
      ++i;
    } else {
      // Copies the percent sign alone; the next round copies the character after it, so a second
      // %s comes out unchanged.
      out += c;
    }
  }
  return out;
}

// A row without a CA name returns its text untouched, so even a doubled percent sign stays
// doubled, unlike in LimitMessage.
std::string WaitText(const CaRow& row, const char* caName) {
  const std::string format = TextOf(row.textId);
  return row.withCaName ? FillText(format, caName, nullptr) : format;
}

std::string LimitMessage(const CaRow& row, const char* caName, int limitPassword) {
  return FillText(TextOf(row.textId), row.withCaName ? caName : nullptr, &limitPassword);
}

void Fail(QVSession* s, int code) { SetErrorCodeMsg(s, 0, code, nullptr); }

void FailWithModule(QVSession* s, int code, int moduleCode, std::string_view text) {
  std::string message = "[Error] [" + std::to_string(moduleCode) + "] ";
  message.append(text.substr(0, 1000));
  SetErrorCodeMsg(s, 0, code, message.c_str());
}

// Builds a temporary session so that code written for QVSession can serve a request context. Each
// memcpy takes its size from the session's field, so the context's provider fields must be at
// least as large.
CtxSession::CtxSession(const QVRequestCtx& ctx) : session_(std::make_unique<QVSession>()) {
  QVSession& s = *session_;
  s.hParentWnd = static_cast<HWND>(ctx.hParentWnd);
  std::memcpy(s.szProviders2, ctx.szProviders2, sizeof s.szProviders2);
  std::memcpy(s.szProviders1, ctx.szProviders1, sizeof s.szProviders1);
  s.szProviders2[sizeof s.szProviders2 - 1] = s.szProviders1[sizeof s.szProviders1 - 1] = '\0';
  s.nAvailableStorage = ctx.nAvailableStorage;
  s.nCertLoc = ctx.nCertLoc;
}

// Runs before the unique_ptr frees the memory, so no password is left in it. This holds only while
// QVSession is plain data whose members need no destruction.
CtxSession::~CtxSession() { plat::Wipe(session_.get(), sizeof(QVSession)); }

void CtxSession::WriteBack(QVRequestCtx& ctx) const {
  ctx.nErrCode = session_->nErrCode;
  // Measured against the context's buffer, so a longer session message is cut and still gets its
  // terminator.
  const size_t n = strnlen(session_->szErrMsg, sizeof ctx.szErrMsg - 1);
  std::memcpy(ctx.szErrMsg, session_->szErrMsg, n);
  ctx.szErrMsg[n] = '\0';
}

PromptNotices::PromptNotices() { sign::PromptBegin(); }
PromptNotices::~PromptNotices() { sign::PromptEnd(); }

// Closes an earlier window first, so one object shows at most one at a time.
void WaitWindow::Show(HWND owner, const std::string& text) {
  Close();
  window_ = sign::ShowInfo(owner, text.c_str());
}

void WaitWindow::Close() {
  if (window_) DestroyWindow(window_);
  window_ = 0;
}

// Changes a process setting for one scope and puts the old value back at its end; nested objects
// must therefore end in reverse order.
PasswordLevel::PasswordLevel(int level) {
  sign::GetEnvNum("passwd_level", &saved_);
  sign::SetEnvNum("passwd_level", level);
}
PasswordLevel::~PasswordLevel() { sign::SetEnvNum("passwd_level", saved_); }

int OpenToken(QVSession* s) {
  KTO_PKCS11_CTX& ctx = ThePkcs11Context();
  int code = 0;
  char text[1024] = {};
  int rc = ZRQV_OpenPKCS11(&ctx, s->hParentWnd, &code, text);
  if (rc == 0) rc = ZRQV_LoginPKCS11(&ctx, s->hParentWnd, &code, text);
  if (rc == 0) return kOk;
  // The module's own code is preferred; rc stands in when the module left it at zero.
  FailWithModule(s, kErrProtocol, code ? code : rc, text);
  return kFail;
}

namespace {

// The token resets of the request: 0, or -1 (with -1200 for a cancelled KB
// reset; the token's own text stays out of the session). The new PIN stays
// in pin (wiped with it) for the write of the issued pair.
int ResetToken(QVSession* s, int medium, NewPassword& pin) {
  int code = 0;
  char text[1024] = {};
  if (medium == kBankResetToken) {
    if (!sign::GetPWD(s->hParentWnd, 3, pin.data(), pin.size())) {
      Fail(s, kErrNotEntered);
      return kFail;
    }
    return ZRQV_ResetUSBTokenZIVI(pin.data(), kBankResetToken, &code, text) == 0 ? kOk : kFail;
  }
  PasswordLevel level(3);
  const int rc = ZRQV_ResetUSBTokenKB(static_cast<int>(s->hParentWnd), pin.data(), kBankMemoryToken, &code, text);
  if (rc == -2) Fail(s, kErrNotEntered);
  return rc == 0 ? kOk : kFail;
}

// The elevated request is tested first, so it gets the plain dialog even for court types. In the
// other branches the PasswordLevel object ends with its branch, so the old level is back before
// the result is examined.
int AskPassword(QVSession* s, Preparation how, int caType, NewPassword& password) {
  const int low = caType & 0xFF;
  const int kind = how == Preparation::kRenewal ? 1 : 0;
  int entered = 0;
  if (how == Preparation::kElevatedRequest) {
    entered = sign::GetPWD(s->hParentWnd, 0, password.data(), password.size());
  } else if (IsCourt(low)) {
    PasswordLevel level(low == kCourtCorporate ? 0 : 10);
    entered = sign::GetPWD4Court(s->hParentWnd, kind, password.data(), password.size());
  } else if (low == 110) {
    PasswordLevel level(11);
    entered = sign::GetPWD(s->hParentWnd, kind, password.data(), password.size());
  } else {
    entered = sign::GetPWD(s->hParentWnd, kind, password.data(), password.size());
  }
  if (entered) return kOk;
  Fail(s, how == Preparation::kElevatedRequest ? kErrElevated : kErrNotEntered);
  return kFail;
}

}  // namespace

// A CSP needs no password here and a PKCS#11 token logs in instead, so both leave password
// untouched. For a plain request on a bank token the reset comes first, and the key password is
// still asked for afterwards.
int PrepareMedium(QVSession* s, Preparation how, int caType, int medium, NewPassword& password,
                  NewPassword* resetPin) {
  if (medium == kCSP) return kOk;
  if (medium == kPKCS11) return OpenToken(s);
  if (how == Preparation::kRequest && (medium == kBankResetToken || medium == kBankMemoryToken)) {
    NewPassword unused;
    if (ResetToken(s, medium, resetPin ? *resetPin : unused) != kOk) return kFail;
  }
  return AskPassword(s, how, caType, password);
}

// Wiped while pointer and length are still known. EncryptKeys may drop a key that the destructor
// drops again, which relies on the reset leaving an empty record.
void ProtocolOutputs::DropKey(KTO_BIN& key) {
  if (key.data) plat::Wipe(key.data, key.length);
  KTO_BIN_Reset(&key);
}

ProtocolOutputs::~ProtocolOutputs() {
  DropKey(signKey);
  DropKey(kmKey);
  DropKey(signCompanion);
  DropKey(kmCompanion);
  DropKey(random);
  for (KTO_BIN* b : {&signCert, &kmCert, &caCerts, &signKeyId, &kmKeyId, &encSignKey, &encKmKey}) KTO_BIN_Reset(b);
  for (char* t : {signContainer, kmContainer, subject, validity})
    if (t) KTO_MemFree(t);
  if (signKeyHandle) CSP_DestroyKey(signKeyHandle);
  if (kmKeyHandle) CSP_DestroyKey(kmKeyHandle);
  if (signProvider) CSP_ReleaseCSP(signProvider);
  // Both pairs may share one provider, which must be released once, and after the key handles made
  // in it are destroyed.
  if (kmProvider && kmProvider != signProvider) CSP_ReleaseCSP(kmProvider);
}

// One non-empty cn or ou is enough. A null subject finds neither and fails with the caller's code.
int CheckSubjectName(QVSession* s, const char* subject, int failCode) {
  for (const char* attr : {"cn", "ou"}) {
    char* v = subject ? ZRQV_GetRDNField(subject, attr, 1) : nullptr;
    const bool found = v && *v;
    if (v) ZRQV_Free(v);
    if (found) return kOk;
  }
  Fail(s, failCode);
  return kFail;
}

// Asks only when option bit 0x1 is set and the type is 1 or 11. A failed root check is not final:
// the user's Yes lets the flow go on.
int ConfirmRoot(QVSession* s, int option, int caType, const KTO_BIN& signCert, int failCode) {
  const int low = caType & 0xFF;
  if (!(option & 0x1) || (low != 1 && low != 11)) return kOk;
  int code = 0;
  char text[1024] = {};
  if (sign::VerifyRootCA(s->hParentWnd, signCert.data, static_cast<int>(signCert.length), 0, &code, text) == 0)
    return kOk;
  const std::string question = TextOf(kTextRootQuestion), caption = TextOf(kCaptionNotice);
  if (MessageBoxA(s->hParentWnd, question.c_str(), caption.c_str(), MB_YESNO | MB_SYSTEMMODAL) == IDYES) return kOk;
  Fail(s, failCode);
  return kFail;
}

// Returns the toolkit's own code on failure, not kFail, while the session gets failCode.
int EncryptKeys(QVSession* s, const CaRow& row, int medium, const char* password, ProtocolOutputs& out,
                int failCode) {
  const bool hasRandom = out.random.data && out.random.length;
  // With the keys kept to the end, both are encrypted before either is let go.
  const bool keepPlain = medium != kICCard && hasRandom;
  // Off the IC card an existing random is attached to the signing key; on the card that happens
  // only when ZRQV_CheckSCardIdentifyInfo gives 0.
  const bool attachRandom = keepPlain || (hasRandom && ZRQV_CheckSCardIdentifyInfo() == 0);
  auto encrypt = [&](KTO_BIN& plain, KTO_BIN& companion, KTO_BIN& target, bool withRandom, int code2) {
    // A missing key counts as success, so an answer with a signing pair alone passes.
    if (!plain.data || !plain.length) return 0;
    const int rc = KTO_EncryptPrivateKey(&target, nullptr, &plain, withRandom ? &out.random : nullptr,
                                         companion.data ? &companion : nullptr, row.alg, code2, 1, password);
    if (!keepPlain) ProtocolOutputs::DropKey(plain);
    return rc;
  };
  int rc = encrypt(out.signKey, out.signCompanion, out.encSignKey, attachRandom, row.code2);
  // The key-management key goes without the random and with a fixed 1 in place of the row's code2.
  // It is skipped when the signing key failed, and its plain form then waits for the destructor's
  // wipe.
  if (rc == 0) rc = encrypt(out.kmKey, out.kmCompanion, out.encKmKey, false, 1);
  if (rc == 0) return kOk;
  Fail(s, failCode);
  return rc;
}

}  // namespace qvcs::certreq
