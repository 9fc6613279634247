// The multi-sign run's tie to the session that began it.
#pragma once
#include <NimbraCS_QM.h>

namespace qvcs::multisign {

// Ends the run the session began, if one is open: a later session that
// happens to get the same record address finds no run of another page.
void ForgetSession(const QVSession* session);

}  // namespace qvcs::multisign
