/*
 * Helper steps that carry a signing call from session lookup to finished result text.
 * LookupSession and OpenSecrets fill the session and the Secrets, which ApplyExtraData may then
 * override with values from the page. CommonArgs gathers both into the arguments of a selection
 * dialog, lending pointers rather than copies. Failures are stored in the session through
 * SetErrorCodeMsg, with variable text cut to the message buffer first. The PKCS#11 context is
 * shared by the whole process, so it has to be cleared before a dialog and closed once the key is
 * no longer needed.
 */
#include "signing/steps.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/pkcs11.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "qv_common/torvane_config.h"
#include "tvn_requests/requests.h"
#include "zrqv_log.h"

namespace qvcs::sign {
namespace {

constexpr int kTextPasswordTries = 20032;
// The process-wide message buffer the signing calls format into.
constexpr size_t kMessageBuffer = 1024;
constexpr char kDialogFailure[] =
    "[System Error] ERR_KTO_UNKNOWN\n\nDialogBox API failed. Check GetLastError Code in NimbraUI log.";

// Moves an opened secret into text and wipes the toolkit's copy.
void Take(KTO_BIN& bin, plat::SecureString& text) {
  if (bin.data && bin.length) text.assign(reinterpret_cast<const char*>(bin.data), bin.length);
  // The opened bytes may carry zero padding: 16 bytes holding "abc" and zeros become a text of
  // length 3. A buffer that starts with a zero becomes empty, which PasswordArg and IcCardPinArg
  // turn into null.
  if (auto nul = text.find('\0'); nul != text.npos) text.resize(nul);
  // The wipe needs the pointer and length, so it comes before the reset.
  plat::Wipe(bin.data, bin.length);
  KTO_BIN_Reset(&bin);
}

// A text cut to the message buffer at a character boundary.
std::string Bounded(std::string_view text) {
  // Returning the array as a C string relies on a zero within it, so at most 1,023 bytes come
  // back.
  char buffer[kMessageBuffer] = {};
  plat::FillField(std::span<char>(buffer), text);
  return buffer;
}

}  // namespace

int SignOptionWord(int option, bool orEight) {
  // With orEight, option 0x400200 gives 34 | 8 = 42; without it the same option stays 34.
  int word = (option & 0x200) ? 34 : 2;
  if (orEight && (option & 0x400000)) word |= 8;
  return word;
}

bool LookupSession(QVSession* s, const char* gateAddress, bool withPid) {
  // The request grows with the page's address: nothing of it is cut or written past.
  std::string request =
      "SEARCH_ENC\nSESSIONINFO=" + ServerName(*s, gateAddress, withPid && s->bNoPIDMode == 0) + "\n";
  if (getSessionInfo(s, request.c_str(), gateAddress) < 0) {
    // CommonArgs passes these fields to the dialog, so values left from an earlier lookup would
    // otherwise preselect the wrong certificate.
    std::memset(s->szSubject, 0, sizeof s->szSubject);
    std::memset(s->szIssuer, 0, sizeof s->szIssuer);
    s->nLocation = 0;
    return false;
  }
  return true;
}

void FillFilePath(const QVSession& s, char (&path)[1024]) {
  // Cleared first, so for any other location, or with OFNpath unset, the caller gets an empty
  // path.
  std::memset(path, 0, sizeof path);
  if (s.nLocation == kLocRemovable && s.OFNpath[0])
    plat::FillField(std::span<char>(path), plat::FieldText(s.OFNpath));
}

void OpenSecrets(QVSession* s, Secrets& secrets) {
  KTO_BIN password{}, pin{}, p11{};
  GetDecryptedPassword(s, &password, &pin, &p11);
  Take(password, secrets.password);
  Take(pin, secrets.icCardPin);
  Take(p11, secrets.pkcs11);
}

// Call it after OpenSecrets, since a page password replaces the opened one. A null or empty
// password keeps what secrets already holds. The PIN differs: null keeps szPin, while an empty
// string clears it. extra must not be null.
void ApplyExtraData(QVSession* s, const QVSignExData* extra, Secrets& secrets) {
  if (extra->password && *extra->password) secrets.password = plat::SecureString(extra->password);
  if (extra->pin) {
    std::memset(s->szPin, 0, sizeof s->szPin);
    // Copies at most size - 1 characters; the last byte stays zero from the memset, so a longer
    // PIN is cut but still terminated.
    std::strncpy(s->szPin, extra->pin, sizeof s->szPin - 1);
  }
  s->nLocation = kLocBankToken1;
  std::memset(s->szSubject, 0, sizeof s->szSubject);
  std::memset(s->szIssuer, 0, sizeof s->szIssuer);
}

int PidFlag(const QVSession& s) { return s.bNoPIDMode == 0 ? 1 : 0; }
int PinTries(const QVSession& s) { return s.nLimitPinNum < 1 ? 3 : s.nLimitPinNum; }
void* SecurityBlock(QVSession* s) { return s->szEncPwd; }

std::string BannerPath(const char* gateAddress) {
  char path[MAX_PATH] = {};
  MakeBannerPath(gateAddress, path);
  return std::string(plat::FieldText(path));
}

int DefaultCsp() { return TheTorvaneConfig().DefaultCSP; }

void RewriteConfig() {
  TorvaneConfig& config = TheTorvaneConfig();
  // The call that chose a certificate goes on either way: the file as it was
  // still serves, and the next rewrite tries again.
  if (WriteTorvaneConfig(config, config.cfgPath) != 0)
    ZRQV_LOG(ZRQV_WARN, "[RewriteConfig] %s was not rewritten (%lu); it is left as it was", config.cfgPath,
             static_cast<unsigned long>(GetLastError()));
}

void ClearPkcs11() { std::memset(&ThePkcs11Context(), 0, sizeof(KTO_PKCS11_CTX)); }

// The cache reader opens the token with the PIN the dialog cached but does
// not log in, and only a logged-in session sees the private key and its
// random value (read before the log-in, it came back empty). No prompt: a
// token whose cached PIN no longer logs in is a miss.
bool LogInCachedToken(CertKeyDerData* r, bool wantRandom) {
  KTO_PKCS11_CTX& p11 = ThePkcs11Context();
  if (!r || KTO_PKCS11_Login(&p11, nullptr, nullptr) != 0) return false;
  // From here on the result is true even if the random value can't be read: it reports the log-in
  // only, and nRandomLen shows whether a value is there.
  if (!wantRandom || r->nRandomLen > 0) return true;
  unsigned char* value = nullptr;
  int length = 0, code = 0;
  char text[1024] = {};
  ZRQV_GetRandomFromPKCS11(&p11, r->pSignKeyId, r->nSignKeyIdLen, &value, &length, &code, text);
  // The record's random buffer holds 40 bytes.
  if (value && length > 0 && length <= 40 && r->pRandom) {
    std::memcpy(r->pRandom, value, static_cast<size_t>(length));
    r->nRandomLen = length;
  }
  if (value) {
    // Wiped and freed even when the value was too long to copy. The max keeps a negative length
    // from becoming a huge size_t.
    plat::Wipe(value, static_cast<size_t>(std::max(length, 0)));
    KTO_MemFree(value);
  }
  return true;
}

void ClosePkcs11() {
  int code = 0;
  char text[1024] = {};
  ZRQV_ClosePKCS11(&ThePkcs11Context(), &code, text);
}

void PromptBegin() { ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_BEGIN, 0, nullptr); }
void PromptEnd() { ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_END, 0, nullptr); }

void HandDialogOptions(const QVSession& s) {
  SetVKeyOpt(s.szVKeyOption);
  const std::string pid = std::to_string(ZRQV_GetCurrentProcessId());
  SetSkarvelConfData(s.szSkarvelConfData, pid.c_str());
}

// The result borrows from s, secrets, buffers, caList, gateAddress and filePath, so all of them
// must outlive the dialog, and secrets must not be wiped or replaced before it returns. The dialog
// gets pointers to nLocation and buffers.chosen for its answers. The PKCS#11 context is only
// pointed to here; ClearPkcs11 has to run separately.
SelectArgs CommonArgs(QVSession* s, const char* gateAddress, const char* caList, int tries, Secrets& secrets,
                      SelectBuffers& buffers, char* filePath) {
  // Stored in buffers because bannerPath points into this string; a local one would be gone on
  // return.
  buffers.banner = BannerPath(gateAddress);
  SelectArgs a;
  a.owner = s->hParentWnd;
  a.caList = caList;
  a.subject = s->szSubject;
  a.issuer = s->szIssuer;
  a.passwordTries = tries;
  a.pinTries = PinTries(*s);
  a.defaultCsp = DefaultCsp();
  a.bannerPath = buffers.banner.c_str();
  a.scratch = buffers.scratch;
  a.out = &buffers.chosen;
  a.filePath = filePath;
  a.location = &s->nLocation;
  a.password = secrets.PasswordArg();
  a.availableStorage = s->nAvailableStorage;
  a.icCardPin = secrets.IcCardPinArg();
  a.secDesc = s->szSecDesc;
  a.gateAddress = gateAddress;
  a.pkcs11 = &ThePkcs11Context();
  a.securityBlock = SecurityBlock(s);
  a.providers2 = s->szProviders2;
  a.providers1 = s->szProviders1;
  a.pidFlag = PidFlag(*s);
  return a;
}

void Fail(QVSession* s, int code) { SetErrorCodeMsg(s, 0, code, nullptr); }

void FailPasswordTries(QVSession* s, int tries) {
  char format[kMessageBuffer] = {};
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, kTextPasswordTries, 0, format, sizeof format);
  // The language text is never handed to printf: the tries go into its one "%d".
  std::string text(plat::FieldText(format));
  // Only the first "%d" is replaced, and a text without one is stored unchanged.
  if (size_t at = text.find("%d"); at != text.npos) text.replace(at, 2, std::to_string(tries));
  SetErrorCodeMsg(s, 0, kErrPassword, Bounded(text).c_str());
}

void FailSign(QVSession* s, int code, std::string_view reason) { FailReason(s, kErrSign, code, " \n", reason); }

// Code 7 with separator " \n" and reason "bad key" gives "[Error Code] 7 \nbad key". The cut falls
// at the end, so the code survives a long reason.
void FailReason(QVSession* s, int errorCode, int code, std::string_view separator, std::string_view reason) {
  std::string text = "[Error Code] " + std::to_string(code) + std::string(separator) + std::string(reason);
  SetErrorCodeMsg(s, 0, errorCode, Bounded(text).c_str());
}

void FailDialog(QVSession* s) { SetErrorCodeMsg(s, 0, kErrDialog, kDialogFailure); }

int HandOut(std::string_view text, char** out, int* outLen) {
  // The extra zeroed byte terminates the text, and an empty text still gets a one-byte buffer. The
  // caller owns the buffer; on failure out and outLen are left untouched.
  char* buffer = static_cast<char*>(KTO_calloc(text.size() + 1, 1));
  if (!buffer) return kErrNoMemory;
  std::memcpy(buffer, text.data(), text.size());
  *out = buffer;
  *outLen = static_cast<int>(text.size());
  return 0;
}

std::string EncodeBytes(const unsigned char* data, size_t length, bool withBase64) {
  if (withBase64) {
    KTO_BIN in{static_cast<uint32_t>(length), const_cast<unsigned char*>(data)};
    tarvok::OwnedBin text;
    // A failed conversion returns an empty string here and in the hex branch, so callers must test
    // for that.
    if (KTO_BinToBase64(text.get(), &in) != 0) return {};
    return std::string(reinterpret_cast<const char*>(text.get()->data), text.get()->length);
  }
  char* hex = nullptr;
  int hexLength = 0;
  // Two digits per byte: 0x0A 0xFF becomes "0aff". The buffer is the toolkit's and is freed once
  // copied.
  bin2strl(data, static_cast<int>(length), &hex, &hexLength);
  if (!hex) return {};
  std::string text(hex, static_cast<size_t>(hexLength));
  KTO_MemFree(hex);
  return text;
}

std::vector<unsigned char> InnerContent(const unsigned char* data, size_t length) {
  KTO_BIN cms{static_cast<uint32_t>(length), const_cast<unsigned char*>(data)};
  tarvok::OwnedBin content;
  int type = 0;
  // The content type is read but not checked, so callers that need a certain type must test it
  // themselves. Content of zero length looks the same as a failure.
  if (KTO_DecodeCMS(content.get(), &type, &cms) != 0 || !content.get()->data) return {};
  return {content.get()->data, content.get()->data + content.get()->length};
}

}  // namespace qvcs::sign
