// The display tables' readers and lookups for the list views.
#pragma once

namespace nimui {
// 0, or -1 when the file cannot be opened or its per-user copy not made.
int ReadIssuerTableFile();
int ReadPolicyTableFile();
// 0 always. out: the issuer's display text or the name itself (room for the
// name and 128 bytes); the policy's display text or a fallback text (128 bytes).
int GetIssuerConversion(const char* name, char* out);
int GetPolicyConversion(const char* oid, char* out);
}  // namespace nimui
