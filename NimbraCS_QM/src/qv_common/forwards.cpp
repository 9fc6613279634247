// Exports that pass a call on to the same-named function of the PKI core or
// the secure channel library. Every library binds calls to its own exports
// inside itself, so the target is looked up in the named library, never by
// name alone (which would find this forwarder again).
#include <NimbraCS_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>

#include "neighbours/neighbours.h"

namespace {

using Lookup = void* (*)(const char* name);
// Both lookups return null or an untyped address by export name, and the export macros below
// choose between them, so each forwarder names its library explicitly.
constexpr Lookup kCore = &qvcs::neighbours::CoreExport;
constexpr Lookup kChannel = &qvcs::neighbours::ChannelExport;

// The target, looked up once per export.
template <auto Self>
auto* Target(Lookup library, const char* name) {
  // The static belongs to one instantiation, and Self differs per export, so each export keeps its
  // own pointer. A null result is kept too: once a lookup has failed, that export answers with its
  // fallback for the life of the process. The cast takes its type from the header's declaration of
  // the export, so the target must have exactly that signature.
  static auto* fn = reinterpret_cast<decltype(Self)>(library(name));
  return fn;
}

// Defines an export that calls its target with the same arguments. The comparison with the
// export's own address matters: if the lookup came back with this very function, the call would
// recurse without end. The params and args come in parentheses so that their commas stay inside
// one macro argument; "fn args" with (p) becomes fn (p).
#define QVCS_FORWARD(ret, name, library, fallback, params, args) \
  ret name params {                                               \
    auto* fn = Target<&name>(library, #name);                     \
    if (!fn || fn == &name) return fallback;                      \
    return fn args;                                               \
  }
// The same for exports without a result. With no target the call does nothing and the output
// parameters keep what the caller had in them.
#define QVCS_FORWARD_VOID(name, library, params, args) \
  void name params {                                   \
    auto* fn = Target<&name>(library, #name);          \
    if (fn && fn != &name) fn args;                    \
  }

}  // namespace

extern "C" {
// The fallback is what callers see when the target cannot be reached, and it differs by function:
// -1 here, -2 for KTO_Hash and -3 for KTO_Decryption.
QVCS_FORWARD(int, KTO_MemFree, kCore, -1, (void* p), (p))
QVCS_FORWARD_VOID(bin2strl, kCore, (const unsigned char* data, int length, char** out, int* outLength),
                  (data, length, out, outLength))
QVCS_FORWARD_VOID(strl2bin, kCore, (const char* hex, int length, unsigned char** out, int* outLength),
                  (hex, length, out, outLength))
QVCS_FORWARD(int, KTO_Hash, kCore, -2, (KTO_BIN * out, const KTO_BIN* in, int digestId), (out, in, digestId))
QVCS_FORWARD(int, KTO_Decryption, kCore, -3,
             (KTO_BIN * out, const KTO_BIN* in, const KTO_BIN* key, KTO_CIPHER_PARAM* param, KTO_BIN* iv, int cipherId, int mode),
             (out, in, key, param, iv, cipherId, mode))
QVCS_FORWARD_VOID(ZRSSL_Encode_Hex, kChannel, (char* out, const unsigned char* in, int length), (out, in, length))
QVCS_FORWARD(int, ZRSSL_Decode_Hex, kChannel, -1, (unsigned char* out, const char* hex, int length), (out, hex, length))
QVCS_FORWARD(int, ZRQV_Encrypt_Base64, kChannel, -1,
             (const QVCipherSpec* spec, char** out, int* outLength, const unsigned char* plain, int plainLength),
             (spec, out, outLength, plain, plainLength))
QVCS_FORWARD(int, ZRQV_Encrypt_Base64_2, kChannel, -1,
             (const QVCipherSpec* spec, char** out, int* outLength, const unsigned char* plain, int plainLength),
             (spec, out, outLength, plain, plainLength))
QVCS_FORWARD(int, ZRQV_Decrypt_Base64, kChannel, -1,
             (const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength),
             (spec, out, outLength, text, textLength))
QVCS_FORWARD(int, ZRQV_Decrypt_Base64_2, kChannel, -1,
             (const QVCipherSpec* spec, unsigned char** out, int* outLength, const char* text, int textLength),
             (spec, out, outLength, text, textLength))
QVCS_FORWARD(int, ZRQV_Encryption_Hex, kChannel, -1, (char* out, const unsigned char* in, int length), (out, in, length))
QVCS_FORWARD(int, ZRQV_Decryption_Hex, kChannel, -1, (unsigned char* out, const char* hex, int length), (out, hex, length))
}
