// The signer choice the signing calls share: the session's certificate used
// silently, else the one the user picks in the sign dialog.
#pragma once
#include "signing/steps.h"

namespace qvcs::sign {

// One signing call's arguments, as the choice reads them.
struct SignCall {
  QVSession* s;
  const char* gate;
  const char* caList;
  const char* serialFilter;
  unsigned forcedLocation;
  const unsigned char* plain;  // shown by the dialog as a text
  int plainLength;
  const char* serverCert;
  int option;
  const char* title;
  int tries;
  QVSignExData* extra;
  const char* shown;
  int dialogOption;  // the dialog's next-to-last option word: 1, 2 for a list of items
};

// Session lookup, secrets, location rules, the silent use of the session's
// certificate, else the dialog: 0 with the choice's result in selection (the
// record in rec on 0), or -1 when the call ends here with its error stored.
int ChooseSigner(const SignCall& c, Secrets& secrets, Record& rec, int& selection);
// A choice's failure as the page's error: -1 always.
int SelectionFailure(QVSession* s, int result, int tries);
// The chosen certificate and key into the bank USB token that c.option names
// (0x40 the first bank's, 0x20 the second's), reset with a new PIN: 0 or -1.
int CopyToToken(const SignCall& c, const CertKeyDerData& r);

}  // namespace qvcs::sign
