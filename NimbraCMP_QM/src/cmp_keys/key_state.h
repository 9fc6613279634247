// The key state of the operation in progress: what the key callbacks read
// while the toolkit runs an exchange (one operation at a time per process).
#pragma once
#include <OskelPKIX_QM.h>
#include <NimbraCertMng_QM.h>
#include <oskel/csp.h>
#include <oskel/pkcs11.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <cstdint>
#include <span>

namespace nimbra::cmp {

// Codes of the key callbacks.
constexpr int kErrBadInput = 31001;
constexpr int kErrKeyType = 31012;
// Codes of the operations' key steps.
constexpr int kErrNoCryptoApi = 154, kErrNoProvider = 155, kErrContainer = 150, kErrGenerate = 157,
              kErrRandom = 158, kErrExport = 159, kErrEncode = 160, kErrOldCert = 161;

// Key algorithms (keyID) and token key usages.
constexpr int kAlgRsa = 1, kAlgKcdsa = 5;
constexpr int kUsageSign = 1, kUsageKm = 2;
// Keys made before an exchange (the CA profile's size).
constexpr int kKeyBitsBefore = 1024;

struct KeyState {
  HCRYPTPROV signProvider = 0, kmProvider = 0, oldProvider = 0;
  HCRYPTKEY signKey = 0, kmKey = 0;
  KTO_PKCS11_CTX* token = nullptr;
  unsigned long signPub = 0, signPriv = 0, oldPub = 0, oldPriv = 0, kmPub = 0, kmPriv = 0;
  tarvok::OwnedBin domainParams;  // KCDSA domain parameters; empty for RSA
};

// The module-wide state.
KeyState& Keys();
void ResetCspState();
// Clears the six token handles and records the caller's context.
void ResetTokenState(KTO_PKCS11_CTX* token);

// The built-in KCDSA domain parameters: DER SEQUENCE {p 1024, q 160, g}, 290 bytes.
std::span<const uint8_t> BuiltInKcdsaParams();

}  // namespace nimbra::cmp
