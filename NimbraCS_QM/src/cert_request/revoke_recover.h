// Revoking a certificate the user picks, and recovering an escrowed
// key-management pair onto a medium the user picks.
#pragma once
#include <NimbraCS_QM.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qvcs::revoke {

// Codes these calls store.
constexpr int kErrNoList = -2005, kErrCaType = -2008, kErrCancelled = -1201, kErrPassword = 128, kErrPin = -1701,
              kErrNoMedium = -2016, kErrProtocol = -1300, kErrCspDelete = -753, kErrTokenDelete = -1800,
              kErrKeyEncrypt = -1402;
// Texts and captions.
constexpr int kTextRecovering = 10206, kTextNoElevation = 20360, kCaptionNotice = 1424;
// A CA name field longer than this never reaches the dialog.
constexpr size_t kListMax = 49;

// "host;list" cut in place at the first ";": the address stays in text, the
// list field is what followed (absent without a ";").
struct CutAddress {
  const char* address;
  const char* list;  // null: no list field
};
CutAddress CutAtSemicolon(char* text);

// The revocation's row for a CA type (low 8 bits): its wait text id (0: the
// type is refused) and the list the dialog filters by, from the page's list
// field. 0 with the list, or the refusal code (-2005, -2008).
struct RevokeRow {
  int waitText = 0;
  std::string caList;
};
int RevokeRowFor(int caType, const char* listField, RevokeRow& row);

// The recovery's row: the key-encryption algorithm and the store type of the
// hard-disk and drive stores; false for a refused type.
struct RecoverRow {
  int alg = 0;
  int storeType = 0;
};
bool RecoverRowFor(int caType, RecoverRow& row);

// The wait text with the CA name put in place of its "%s", as text.
std::string WaitText(int textId, std::string_view caName);
// A wait text made the message of a dialog's try-limit end: the number in
// place of its first "%d", every other character kept as it stands.
std::string WithNumber(std::string_view text, int number);

// What the recovery reads of its caller and where its outcome goes: the
// elevated request's record or the in-process call's own.
struct RecoverTarget {
  HWND owner = 0;
  int availableStorage = 0;
  int certLoc = 0;
  int* code = nullptr;
  char* text = nullptr;
  size_t textSize = 0;
};
struct RecoverArgs {
  const char* banner = nullptr;
  int port = 0;
  char* caAddress = nullptr;
  const char* refNum = nullptr;
  const char* authCode = nullptr;
  int caType = 0;
  int limitPwd = 0;
};
// The recovery itself: 0, or -1 with code and message in the target.
int RecoverCommon(const RecoverTarget& target, const RecoverArgs& args);

}  // namespace qvcs::revoke
