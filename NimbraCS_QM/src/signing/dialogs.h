// The certificate dialogs the signing calls show. The dialogs library links
// against the libraries below it, so it is reached at run time in the
// product folder; a missing library or export gives each call's fixed
// answer (-7 for the selections: no dialog; 0 for the prompts: not confirmed).
#pragma once
#include <NimbraCertMng_QM.h>
#include <tarvok/asn1.h>
#include <plat/base.h>

struct QVSession;

namespace qvcs::sign {

// The arguments every certificate selection shares, in the order the
// selections take them (the court forms pick from them).
struct SelectArgs {
  HWND owner = 0;
  const char* caList = nullptr;
  char* subject = nullptr;
  char* issuer = nullptr;
  const char* serialFilter = nullptr;
  int selectionMode = 0;
  int wantRandom = 0;
  int passwordTries = 0;
  int pinTries = 0;
  int defaultCsp = 0;
  const char* bannerPath = nullptr;
  char* scratch = nullptr;  // 256 bytes the caller does not read
  CertKeyDerData** out = nullptr;
  char* filePath = nullptr;  // 1,024 bytes
  int* location = nullptr;
  int dialogKind = 0;
  const char* password = nullptr;
  int availableStorage = 0;
  char* icCardPin = nullptr;
  const char* secDesc = nullptr;
  const char* gateAddress = nullptr;
  KTO_PKCS11_CTX* pkcs11 = nullptr;
  void* securityBlock = nullptr;
  const char* providers2 = nullptr;
  const char* providers1 = nullptr;
  int pidFlag = 0;
  const char* plain = nullptr;
  int plainFlag = 0;
  int optionA = 1;
  int optionB = 1;
};

// The 32-argument selection.
int SelectCertSignEx(const SelectArgs& a);
// The 33-argument HTML selection: the shown text after the process-id flag.
int SelectCertSignExHTML(const SelectArgs& a, const char* html);
// The two 28-argument court selections; court is their last-but-one argument.
int SelectCertSignEx4Court(const SelectArgs& a, int court);
int SelectCertSignExAuto4Court(const SelectArgs& a, int court);

// The 27-argument identification selection; the VID random comes out in
// *random (ZRQV_Free) and *randomLength.
struct IdentifyArgs {
  HWND owner = 0;
  const char* caList = nullptr;
  char* passwordOut = nullptr;  // 1,024 bytes
  char* idNumber = nullptr;     // 1,024 bytes, in and out
  const char* subject = nullptr;
  const char* issuer = nullptr;
  int listMode = 0;
  int passwordTries = 3;
  int pinTries = 3;
  int skipIdNumber = 0;
  int defaultCsp = 0;
  const char* bannerPath = nullptr;
  char* scratch = nullptr;  // 256 bytes
  CertKeyDerData** out = nullptr;
  void** random = nullptr;
  int* randomLength = nullptr;
  char* filePath = nullptr;
  int* location = nullptr;
  int availableStorage = 0;
  const char* gateAddress = nullptr;
  KTO_PKCS11_CTX* pkcs11 = nullptr;
  const char* providers2 = nullptr;
  const char* providers1 = nullptr;
  int phoneMenuOrder = 1;
};
int SelectCertIdentifyEx(const IdentifyArgs& a);

// 1 confirmed, 0 cancelled (or no dialog).
int SignInfo(HWND owner, const char* title, const char* text);
int SignAddInfo(HWND owner, const char* title, int count, KTO_Certificate** certs, const char* content,
                int defaultCsp);
// Non-zero when entered.
int GetIDNum(HWND owner, char* out, int size);
int GetPWD(HWND owner, int kind, char* out, int size);

// The prompts and choices of storing and installing issued certificates.
// Non-zero when entered.
int GetPWDSingle(HWND owner, int kind, const char* prompt, char* out, int size);
// The location dialogs: 0 chosen, -1 cancelled, -2 nothing to offer (-1 without a dialog).
int Location(HWND owner, int mode, int* location);
int LocationEx(HWND owner, int mode, int* location, int mask, const char* providers2, const char* providers1);
int LocationEx2(HWND owner, int mode, int* location, int mask, const char* providers2, const char* providers1,
                int hardDiskExcluded);
// 1 when the user installs.
int InstallCert(HWND owner, int kind, const char* name, const KTO_BIN* cert, int viewerOption);
// The recovery choice (12 arguments): -7 without a dialog. list holds the
// recovered pairs; cert and key receive copies of the chosen one.
int SelectCertRecover(HWND owner, int passwordTries, int* target, int availableStorage, const char* banner,
                      void* list, KTO_BIN* cert, KTO_BIN* key, char* password, char* drive, char* cardPin);

// The modeless wait window (0 when none).
HWND ShowInfo(HWND owner, const char* text);

// The prompts and choices of the certificate request flows.
// Non-zero when entered.
int GetPWD4Court(HWND owner, int kind, char* out, int size);
// The dialogs' password rule (passwd_level and the like): 0.
int SetEnvNum(const char* name, int value);
int GetEnvNum(const char* name, int* value);
// 0 confirmed, non-zero otherwise (-1 without a dialog).
int VerifyRootCA(HWND owner, const unsigned char* cert, int length, int type, int* code, char* text);
// The renewal selections' arguments.
struct RenewArgs {
  HWND owner = 0;
  const char* caList = nullptr;
  const char* subject = nullptr;
  const char* issuer = nullptr;
  const char* serial = nullptr;
  int mode = 0;
  int limitPassword = 0;
  int limitPin = 3;
  int chkMode = 0;
  const char* bannerPath = nullptr;
  CertKeyDerData** out = nullptr;
  int* location = nullptr;
  int caType = 0;
  char* card = nullptr;     // 10 bytes
  char* cspName = nullptr;  // 256 bytes
  char* drive = nullptr;    // 10 bytes
  int availableStorage = 0;
  KTO_PKCS11_CTX* pkcs11 = nullptr;
  const char* providers2 = nullptr;
  const char* providers1 = nullptr;
  int lastOption = 1;
};
// The 23-argument renewal selection and the 17-argument court form (-7 without a dialog).
int SelectCertRenewEx(const RenewArgs& a);
int SelectCertRenewEx4Court(const RenewArgs& a);
// The 22-argument revocation selection: the renewal's arguments but the last (-7 without a dialog).
int SelectCertRevokeEx(const RenewArgs& a);

}  // namespace qvcs::sign
