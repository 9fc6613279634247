// What the certificate request, re-request, renewal, revocation and recovery
// flows share: the CA-type rows and the CA lists of the dialogs, the texts
// that carry a CA name, the elevated run's record, the medium preparation,
// the outputs of the protocol client, and the steps after the exchange.
#pragma once
#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <plat/base.h>
#include <plat/crypt.h>
#include <plat/secure.h>
#include <uac/request_ctx.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qvcs::certreq {

constexpr int kOk = 0, kFail = -1;

// Codes the flows store.
constexpr int kErrCaList = -2005, kErrCaType = -2008, kErrLocationCancelled = -2017, kErrLocationNone = -2016,
              kErrNotEntered = -1200, kErrCancelled = -1201, kErrProtocol = -1300, kErrNoName = -1321,
              kErrRootRefused = -1301, kErrKeyEncrypt = -1402, kErrElevated = -707, kErrCorporate = 148,
              kErrPersonal = 149, kErrPassword = 128, kErrCardRead = 107, kErrCardUnreadable = -706, kErrPin = -1701,
              kErrToken = -1800, kErrKmRefused = -1322;
// Texts and captions.
constexpr int kTextCaType = 20290, kTextRootQuestion = 20291, kTextKmRefused = 20370, kCaptionNotice = 1424,
              kTextReplaceKmPair = 20388;

// CertLocation codes the flows tell apart.
constexpr int kHard = 0, kRemovable = 1, kICCard = 2, kCSP = 3, kVirtualCard = 4, kUsbToken = 5, kBankMemoryToken = 6,
              kBankResetToken = 7, kPKCS11 = 8;

// A wiping copy of a record's buffer (nothing for a null or empty one).
inline plat::SecureBytes CopySecret(const unsigned char* data, int length) {
  return data && length > 0 ? plat::SecureBytes(data, data + length) : plat::SecureBytes();
}

// Court IC-card CA types.
constexpr int kCourtCorporate = 203, kCourtPersonal = 204;
inline bool IsCourt(int caType) { return caType == kCourtCorporate || caType == kCourtPersonal; }

// The server address and the CA list field of an address argument.
struct CaAddress {
  std::string server;
  std::string list;
  bool hasList = false;  // a ";" was there (an empty field is still a field)
};
// Cuts text at its first ";" in place, as the page's buffer is read after.
CaAddress SplitAddress(char* text);

// One row of a CA-type table: the wait text (formatted with the CA name when
// withCaName), the key encryption's alg and code 2 for the signing key, and
// the store type of the hard-disk and drive stores.
struct CaRow {
  int caType;
  int textId;
  int alg = 4;
  int code2 = 1;
  int storeType = 1;
  bool withCaName = false;
};
// The row of the low 8 bits of caType, or null.
const CaRow* FindRow(std::span<const CaRow> table, int caType);
extern const std::span<const CaRow> kRequestRows, kRenewalRows;
// The request's row as the elevated request reads it (203 shows 10197).
CaRow ElevatedRow(const CaRow& row);

// The protocol client's flags from the page's option word.
int ProtocolFlags(int option);

// Which CA types read the dialog's list from the address and which are
// refused without one. 1 and 11 keep their fixed lists in every table.
struct CaListRule {
  std::span<const int> fromField;
  std::span<const int> refusedWithout;
};
extern const CaListRule kRenewalListRule;
// The longest list the dialogs take (a 50-byte buffer).
constexpr size_t kCaListMax = 49;
// 0 with the dialog's list, or -2005: a type of refusedWithout without a
// list field, or a field longer than kCaListMax (a cut name would widen the
// dialog's filter).
int BuildCaList(int caType, const CaAddress& address, const CaListRule& rule, std::string& list);

// A language text with its %s and %d filled from name and number, once and
// in order; nothing else of it is read as a format, and the values are never
// read as one (a CA name "%s%n" stays text). "%%" gives "%".
std::string FillText(std::string_view format, const char* name, const int* number);
// The row's wait text (the CA name filled in for withCaName).
std::string WaitText(const CaRow& row, const char* caName);
// The message of a dialog's wrong-password end: the wait text with the
// password tries filled in.
std::string LimitMessage(const CaRow& row, const char* caName, int limitPassword);

// Stores code and its table text in the session.
void Fail(QVSession* s, int code);
// code with "[Error] [%d] %s" of a module's own code and text.
void FailWithModule(QVSession* s, int code, int moduleCode, std::string_view text);

// A session record of its own for the elevated runs, made from the request
// record: dialogs' owner, provider lists, medium bits and preferred medium.
// Its code and message go back into the record with WriteBack.
class CtxSession {
 public:
  explicit CtxSession(const QVRequestCtx& ctx);
  ~CtxSession();
  CtxSession(const CtxSession&) = delete;
  CtxSession& operator=(const CtxSession&) = delete;
  QVSession* get() { return session_.get(); }
  void WriteBack(QVRequestCtx& ctx) const;

 private:
  std::unique_ptr<QVSession> session_;
};

// TORVANE_MSG_PROMPT_BEGIN now, _END when it goes.
class PromptNotices {
 public:
  PromptNotices();
  ~PromptNotices();
  PromptNotices(const PromptNotices&) = delete;
  PromptNotices& operator=(const PromptNotices&) = delete;
};

// The modeless wait window during a protocol exchange.
class WaitWindow {
 public:
  WaitWindow() = default;
  ~WaitWindow() { Close(); }
  WaitWindow(const WaitWindow&) = delete;
  WaitWindow& operator=(const WaitWindow&) = delete;
  void Show(HWND owner, const std::string& text);
  void Close();

 private:
  HWND window_ = 0;
};

// The password rule passwd_level of the dialogs, set for a scope and put back.
class PasswordLevel {
 public:
  PasswordLevel(int level);
  ~PasswordLevel();
  PasswordLevel(const PasswordLevel&) = delete;
  PasswordLevel& operator=(const PasswordLevel&) = delete;

 private:
  int saved_ = 0;
};

// The new password of the keys: the dialogs' 128-byte buffer, wiped on every exit.
using NewPassword = plat::SecretBuffer<128>;

// How the flows prepare the medium before the exchange.
enum class Preparation {
  kRequest,          // token resets, passwd_level rules, the court dialog
  kElevatedRequest,  // kind 0 prompt only, no passwd_level, no court dialog
  kReRequest,        // no token reset
  kRenewal,          // kind 1 prompt
};
// 0 with the password entered (media other than 3 and 8) and the PKCS#11
// token opened and logged in (8), or -1 with the code stored in s: -1200 for
// a cancelled prompt (-707 in the elevated request), -1300 for the token.
// A failed token reset ends with -1 and no code. A bank token's reset PIN goes
// into resetPin when given, for the store step that writes the token.
int PrepareMedium(QVSession* s, Preparation how, int caType, int medium, NewPassword& password,
                  NewPassword* resetPin = nullptr);
// Opens and logs in to the process-wide PKCS#11 context: 0, or -1 with
// -1300 and the module's code and text stored.
int OpenToken(QVSession* s);
// The wait window is shown for every medium but the CSP.
inline bool ShowsWaitWindow(int medium) { return medium != kCSP; }

// What the protocol client hands back, released (keys wiped) when it goes.
struct ProtocolOutputs {
  KTO_BIN signCert{}, signKey{}, signCompanion{}, kmCert{}, kmKey{}, kmCompanion{}, random{}, caCerts{};
  char providerName[256] = {};
  HCRYPTPROV signProvider = 0, kmProvider = 0;
  HCRYPTKEY signKeyHandle = 0, kmKeyHandle = 0;
  char* signContainer = nullptr;
  char* kmContainer = nullptr;
  char* subject = nullptr;
  char* validity = nullptr;
  KTO_BIN signKeyId{}, kmKeyId{};
  unsigned long signPublic = 0, signPrivate = 0, kmPublic = 0, kmPrivate = 0;
  // The encrypted keys.
  KTO_BIN encSignKey{}, encKmKey{};

  ProtocolOutputs() = default;
  ~ProtocolOutputs();
  ProtocolOutputs(const ProtocolOutputs&) = delete;
  ProtocolOutputs& operator=(const ProtocolOutputs&) = delete;
  // Releases a plain key now (wiped).
  static void DropKey(KTO_BIN& key);
};

// Step 5: the subject needs a cn, else an ou: 0, or -1 with failCode (-1321).
int CheckSubjectName(QVSession* s, const char* subject, int failCode = kErrNoName);
// Step 6: the root-CA question for CA types 1 and 11 under option 0x1: 0
// (confirmed, or not asked), or -1 with failCode (-1301).
int ConfirmRoot(QVSession* s, int option, int caType, const KTO_BIN& signCert, int failCode = kErrRootRefused);
// Step 7: the keys encrypted under the password into out.encSignKey and
// out.encKmKey: 0, or the toolkit's code with failCode (-1402) stored.
int EncryptKeys(QVSession* s, const CaRow& row, int medium, const char* password, ProtocolOutputs& out,
                int failCode = kErrKeyEncrypt);

}  // namespace qvcs::certreq
