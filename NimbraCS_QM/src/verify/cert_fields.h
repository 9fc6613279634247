// One field of a certificate for the page, shared by the verifier and the
// certificate-information calls.
#pragma once
#include <NimbraCS_QM.h>

namespace qvcs::verify {

// Field auxOption of the certificate into *out (toolkit buffer, length + 1
// zeroed bytes) and *outLen: 0, -1, or -1 with -851 stored for an unknown field.
int GetInfoFromCert(QVSession* s, int auxOption, const unsigned char* cert, int certLen, char** out, int* outLen);

}  // namespace qvcs::verify
