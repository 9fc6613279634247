// The steps the signing exports share: session lookup, session secrets,
// prompt notices, the selection's result codes, signing by medium and the
// result's text forms.
#pragma once
#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <oskel/cms.h>
#include <plat/secure.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "signing/dialogs.h"

namespace qvcs::sign {

constexpr int kOk = 0, kFail = -1;

// Error codes the signing calls store.
constexpr int kErrNoMemory = 122, kErrPassword = 128, kErrCardRead = 107, kErrCancelled = -1201,
              kErrNotEntered = -1200, kErrConfirm = -1320, kErrSign = -1300, kErrVid = -1401, kErrNoRandom = -1400,
              kErrToken = -752, kErrHtmlChanged = -2013, kErrHtmlView = -2014, kErrPin = -1701, kErrDialog = -2200,
              kErrNoMedium = -2016, kErrArgument = -851;

// Locations (CertLocation) the signing calls tell apart.
constexpr int kLocHard = 0, kLocRemovable = 1, kLocICCard = 2, kLocCSP = 3, kLocBankToken1 = 6,
              kLocBankToken2 = 7, kLocPKCS11 = 8, kLocMobileService = 10, kLocCloud = 12;

using Record = OwnedCertKeyDerData;

// The three session secrets in clear, wiped when replaced or dropped.
struct Secrets {
  plat::SecureString password, icCardPin, pkcs11;
  void Wipe() {
    password = plat::SecureString();
    icCardPin = plat::SecureString();
    pkcs11 = plat::SecureString();
  }
  // The dialog's in-arguments: the text, or null when empty.
  const char* PasswordArg() const { return password.empty() ? nullptr : password.c_str(); }
  char* IcCardPinArg() { return icCardPin.empty() ? nullptr : icCardPin.data(); }
};

// Step 1's sign-option word: 2, 34 with 0x200, OR 8 with orEight and 0x400000.
int SignOptionWord(int option, bool orEight);
// The SEARCH_ENC lookup of the gate address's server session (process id
// appended unless bNoPIDMode); on failure the subject, issuer and location
// are cleared and the call goes on. True when the session was found.
bool LookupSession(QVSession* s, const char* gateAddress, bool withPid = true);
// The dialog's file path: OFNpath when the location is 1 and it is set.
void FillFilePath(const QVSession& s, char (&path)[1024]);
// The session's secrets opened under its key (left empty unless asked for).
void OpenSecrets(QVSession* s, Secrets& secrets);
// dataEX mode: the page's password and PIN, location 6, no subject or issuer.
void ApplyExtraData(QVSession* s, const QVSignExData* extra, Secrets& secrets);
// The process id flag of the readers and dialogs: 1 unless bNoPIDMode.
int PidFlag(const QVSession& s);
// The PIN tries the dialog gets: nLimitPinNum, 3 below 1.
int PinTries(const QVSession& s);
// The security block: the run of session fields from szEncPwd on.
void* SecurityBlock(QVSession* s);
// The banner path of the gate address (260 bytes).
std::string BannerPath(const char* gateAddress);
// The configuration's DefaultCSP value.
int DefaultCsp();
// Rewrites Torvane.cfg; a failure is logged and leaves the file as it was.
void RewriteConfig();
// The process-wide PKCS#11 context: cleared before a dialog, closed after.
void ClearPkcs11();
void ClosePkcs11();
// After a cache reader opened the session's token in that context: logged in
// with the cached PIN (never a prompt), and the key's random value read into
// r when wanted and missing. False when the PIN no longer logs in.
bool LogInCachedToken(CertKeyDerData* r, bool wantRandom);
// TORVANE_MSG_PROMPT_BEGIN / _END.
void PromptBegin();
void PromptEnd();
// The on-screen keyboard and cloud-signing options handed on before a dialog.
void HandDialogOptions(const QVSession& s);

// The buffers one selection dialog writes into.
struct SelectBuffers {
  std::string banner;
  char scratch[256] = {};
  CertKeyDerData* chosen = nullptr;
};
// The selection arguments the signing dialogs share: the session's fields,
// the secrets, the banner of the gate address and the cleared PKCS#11
// context. Mode, random flag, serial filter and the option words are the
// caller's.
SelectArgs CommonArgs(QVSession* s, const char* gateAddress, const char* caList, int tries, Secrets& secrets,
                      SelectBuffers& buffers, char* filePath);

// Stores code with the table's text.
void Fail(QVSession* s, int code);
// 128 with text 20032 holding the password tries.
void FailPasswordTries(QVSession* s, int tries);
// -1300 with "[Error Code] %d \n%s", cut to the 1,024-byte message buffer.
void FailSign(QVSession* s, int code, std::string_view reason);
// errorCode with "[Error Code] " code, separator and reason, cut the same way.
void FailReason(QVSession* s, int errorCode, int code, std::string_view separator, std::string_view reason);
// -2200 with the dialog-failure text.
void FailDialog(QVSession* s);

// A finished result text into *out (toolkit buffer, length + 1 zeroed
// bytes) and *outLen: 0, or 122 when no buffer can be had.
int HandOut(std::string_view text, char** out, int* outLen);
// Lower-case hex or Base64 (withBase64) of bytes.
std::string EncodeBytes(const unsigned char* data, size_t length, bool withBase64);
// The inner content of a DER ContentInfo; empty on failure.
std::vector<unsigned char> InnerContent(const unsigned char* data, size_t length);

// What signing by location needs and produces.
struct SignRequest {
  QVSession* session = nullptr;
  CertKeyDerData* record = nullptr;
  int location = 0;
  int signWord = 2;
  bool pkcs1 = false;  // software keys only
  const unsigned char* plain = nullptr;
  size_t plainLength = 0;
};
struct SignOutput {
  std::vector<unsigned char> der;
  bool software = false;
  bool pkcs1 = false;
};
// The record's two key and two provider handles (a zero one skipped).
void ReleaseCsp(CertKeyDerData* r);
// The chosen key's medium from the signer choice on: whichever way the call
// ends (a failed identity check or token copy too), the CSP server
// connection and the record's CSP handles are released and the
// process-wide PKCS#11 context is closed.
class MediumHold {
 public:
  MediumHold(Record& record, int location) : record_(record), location_(location) {}
  ~MediumHold();
  MediumHold(const MediumHold&) = delete;
  MediumHold& operator=(const MediumHold&) = delete;

 private:
  Record& record_;
  int location_;
};
// Step 15: 0 with the output, or -1 with the error stored. The medium is
// released by the caller's MediumHold.
int SignByLocation(const SignRequest& req, SignOutput& out);

// Step 12, identity verification (nOption 0x4): 0 (also when the record has
// no VID random: -1400 is stored and signing goes on), or -1 with the error
// stored. checkVid: compare the VID first (token copy only).
int VerifyIdentity(QVSession* s, const CertKeyDerData& record, int option, const char* serverCert, bool checkVid);
// Step 16: the result text of a signature by the option bits; 0, or -1 with
// the error stored.
int ResultText(QVSession* s, const SignOutput& output, const CertKeyDerData* record, int option, std::string& text);

}  // namespace qvcs::sign
