// The check of a root certificate's fingerprint against the value its
// authority publishes.
#pragma once
#include <string>
#include <string_view>

#include <tarvok/bin.h>

namespace nimui {

// The index of the self-signed entry that issuerDn's chain leads to in the
// store's lists (subjects and issuers compared ignoring case), or -1. Each hop
// restarts at the first entry; at most count hops, so a cycle ends as not found.
int WalkToRoot(std::string issuerDn, const char* const* subjects, const char* const* issuers, int count);

// Whether typed (spaces removed) equals the fingerprint, ignoring case.
bool FingerprintMatches(std::string_view typed, std::string_view fingerprint);

// The certificate's SHA-256 fingerprint as the dialog shows it (upper-case
// hex); empty when it cannot be computed.
std::string Fingerprint(const KTO_BIN& cert);

}  // namespace nimui
