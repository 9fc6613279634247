// The court IC card flows: the court CA test, the card reader that tells
// corporate from personal cards, the log-on branch and the three dialog
// procedures on templates 5034 (personal) and 5036 (corporate).
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>

namespace nimui {

enum : int { kCourtPersonalDialog = 5034, kCourtCorporateDialog = 5036 };
enum : int { kCourtCorporate = 1, kCourtPersonal = 2 };
enum : int { kCourtUnreadable = -100, kCourtNoMemory = -101 };

// True when one of the DER names of the list renders as a court CA's DN.
bool IsCourtCert(const CANameNode* list);

// Reads the card's court list into the state (entry 0 decides): 0 with *kind
// (1 corporate, 2 personal); -1 with *error -100 (no card or certificate, or
// it does not parse) or -101 (no memory for the list).
int CheckCompany_Personal4Court(SelectUserCertState* s, int* kind, int useCache, int* error);

// The court branch of the log-on dialog over sucLogOn: the dialog's end code
// (1 OK, 2 Cancel, -3 wrong passwords, -4 card unreadable or no dialog).
int CourtLogOnBranch(HWND owner, SelectUserCertState* s, WORD language);

}  // namespace nimui
