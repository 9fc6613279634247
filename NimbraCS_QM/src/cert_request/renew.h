// The renewal's reading of its selection dialog.
#pragma once

namespace qvcs::certreq {

// The code a non-zero end of the renewal dialog stores: -1201 cancelled, 128
// wrong passwords, 107, -706, 148 or 149 (court card of the wrong kind; 0
// for other CA types), -1701, -2016; -1201 for an end the dialog does not list.
int RenewalDialogCode(int result, int caType);

}  // namespace qvcs::certreq
