// The find button of the selection dialogs: a certificate and its keys taken
// from a PKCS#12 file and checked against the page's acceptable CAs.
#pragma once
#include <NimbraCertMng_QM.h>
#include <SelectUserCertState.h>
#include <plat/base.h>

namespace nimui {

// A new record in *out (the caller frees it) from the file under the
// password: 0, -1 for a null out, or the toolkit's code (37770/37771 when a
// certificate or key does not fit the record; nothing is cut).
int CertFindPFX(const char* password, const char* path, char* errorText, CertKeyDerData** out);

// 0 when an acceptable certificate was taken into the state's out record;
// -1 cancelled or unreadable (errorText, 1,024 bytes); -2 not acceptable for
// the page (code 164); any other value is the PKCS#12 result (texts 10081,
// 10085). password (128 bytes) or null receives the typed password.
int OnCommandFind(HWND dialog, char* errorText, char* password, SelectUserCertState* state);

// The delete button: the selected row's certificate is deleted from its
// medium and then from the list record and the list. Outcomes go to a box
// and to the status text 3015. 0.
int OnCommandDel(HWND dialog, SelectUserCertState* state);

// The CA filter of the find: 0 when a token of the filter text names the
// issuer (and its ":" part, when there is one, contains the policy), else -2.
// An empty filter accepts.
int AcceptedByCaText(const char* filterText, const char* issuerName, const char* policy);

}  // namespace nimui
