// Revoking a certificate the user picks, and recovering an escrowed
// key-management pair onto a medium the user picks.
#pragma once
#include <span>

#include "cert_request/request_common.h"

namespace qvcs::certreq {

// Codes only these calls store.
constexpr int kErrCspDelete = -753;
// Texts.
constexpr int kTextRecovering = 10206, kTextNoElevation = 20360;

// The revocation's rows (wait texts; 202, 203 and 204 have none) and the
// types whose dialog list comes from the page, refused without one.
extern const std::span<const CaRow> kRevokeRows;
extern const CaListRule kRevokeListRule;
// The recovery's rows: the key encryption's alg and the store type (wait text 10206 for all).
extern const std::span<const CaRow> kRecoverRows;

}  // namespace qvcs::certreq
