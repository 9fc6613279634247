// Signatures and key pairs with token keys: the input the token signs, and
// the exports that sign and verify with it.
#include "pkcs11/tokensign.h"

#include <plat/guard.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/digest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/frame.h"

namespace oskel::p11 {
namespace {

// Builds the exact bytes a token key signs and passes them to the token for signing or checking.
// PlanOf maps a signature id to its digest, and TokenInput then takes one of three paths: raw
// data, a DigestInfo around the digest, or for KCDSA a hash over Z and the data. Signing and
// verifying both go through TokenInput with the context's public key handle, so a change there
// affects both sides alike. Key pair generation is simply forwarded.
struct Plan {
  int digestId;  // 0: the data is signed as it is
  int oid;       // digest object identifier number of the DigestInfo
};

// An unknown id returns false and leaves plan untouched. A new KCDSA id must be added both here
// and in IsKcdsaSignature: missing here it is refused, missing there its digest would be wrapped
// as a DigestInfo.
bool PlanOf(int signAlgId, Plan& plan) {
  switch (signAlgId) {
    case 1: plan = {KTO_DIGEST_MD2, KTO_OID_MD2}; return true;
    case 2: plan = {KTO_DIGEST_MD5, KTO_OID_MD5}; return true;
    case 3:
    case 15:
    case 21: plan = {KTO_DIGEST_SHA1, KTO_OID_SHA1}; return true;
    case 4:
    case 27: plan = {KTO_DIGEST_SHA256, KTO_OID_SHA256}; return true;
    case 5:
    case 28: plan = {KTO_DIGEST_SHA384, KTO_OID_SHA384}; return true;
    case 6:
    case 29: plan = {KTO_DIGEST_SHA512, KTO_OID_SHA512}; return true;
    case 22: plan = {KTO_DIGEST_HAS160, KTO_OID_HAS160}; return true;
    case 9: plan = {KTO_DIGEST_NONE, 0}; return true;
    default: return false;
  }
}

// Borrows the bytes without copying, so b's storage must outlive the result. The const_cast is
// only for toolkit calls that read their input.
KTO_BIN View(std::span<const uint8_t> b) { return KTO_BIN{static_cast<uint32_t>(b.size()), const_cast<uint8_t*>(b.data())}; }

// The toolkit's encoding of the token's public value: 2,048 bits for a value
// longer than 128 bytes (a token may drop leading zero bytes), else 1,024.
int TokenPublicKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE pubKey, tarvok::OwnedBin& encoded) {
  unsigned char* value = nullptr;
  int valueLength = 0;
  if (KTO_PKCS11_ExportPubKey(ctx, 1, pubKey, nullptr, nullptr, nullptr, nullptr, nullptr, &value, &valueLength) != 0)
    return -1;
  plat::SecureBytes reversed;
  // Reversal puts the most significant byte last, so leading zeros the token dropped can be
  // restored by padding at the end.
  int rc = InverseData(value, valueLength, reversed);
  // Released before the checks, so the refusal below doesn't leak it.
  KTO_PKCS11_Free(value);
  if (rc != 0 || reversed.size() > 256) return -1;
  // A 126-byte value is padded to 128 bytes as 1,024 bits, and a 129-byte value to 256 bytes as
  // 2,048 bits; 257 bytes were refused above.
  const int bits = reversed.size() > 128 ? 2048 : 1024;
  reversed.resize(static_cast<size_t>(bits / 8), 0);  // the toolkit reads bits/8 bytes
  return KTO_GetPubKey_KCDSA(bits, bits, reversed.data(), encoded.get());
}

// The result is the digest of Z followed by the data, where Z is derived from the public key and
// the domain parameters. Toolkit error codes are passed on unchanged.
int KcdsaInput(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE pubKey, std::span<const uint8_t> data, int digestId,
               const KTO_BIN* domainParams, plat::SecureBytes& out) {
  tarvok::OwnedBin pub;
  int rc = TokenPublicKey(ctx, pubKey, pub);
  if (rc != 0) return rc;
  tarvok::OwnedBin z;
  rc = KTO_CSP_KCDSA_ComputeZ(z.get(), digestId, pub.get(), domainParams);
  if (rc != 0) {
    fprintf(stderr, "KTO_CSP_KCDSA_ComputeZ failed... %d\n", rc);
    return rc;
  }
  KTO_HASH_CTX* h = nullptr;
  KTO_BIN in = View(data);
  tarvok::OwnedBin digest;
  rc = KTO_CSP_HashInit(&h, digestId);
  // Z must go in before the data, as the order changes the digest. Each step runs only if the one
  // before it succeeded.
  if (rc == 0) rc = KTO_CSP_HashUpdate(h, z.get());
  if (rc == 0) rc = KTO_CSP_HashUpdate(h, &in);
  if (rc == 0) {
    rc = KTO_CSP_HashFinal(h, digest.get());
    h = nullptr;  // the final call releases the context
  }
  // Still set only when a step before the final call failed.
  if (h) KTO_CSP_HashFree(h);
  if (rc != 0) {
    fprintf(stderr, "KTO_CSP_Hash failed... %d\n", rc);
    return rc;
  }
  out.assign(digest.view().begin(), digest.view().end());
  return 0;
}

}  // namespace

bool IsKcdsaSignature(int signAlgId) {
  return signAlgId == 21 || signAlgId == 22 || signAlgId == 27 || signAlgId == 28 || signAlgId == 29;
}

// Bytes 01 02 03 become 03 02 01. Null or empty input gives -1 and leaves out unchanged.
int InverseData(const unsigned char* bytes, int length, plat::SecureBytes& out) {
  if (!bytes || length <= 0) return -1;
  out.assign(bytes, bytes + length);
  std::reverse(out.begin(), out.end());
  return 0;
}

// Encodes a DigestInfo: a sequence of the digest's algorithm identifier and the digest as an octet
// string. For SHA-256 these take 15 and 34 bytes, so the result starts with 30 31 and is 51 bytes
// long. The digest must be the one made for signAlgId, as its length is not compared.
int WrapDigest(int signAlgId, std::span<const uint8_t> digest, plat::SecureBytes& out) {
  Plan plan{};
  if (!PlanOf(signAlgId, plan) || plan.digestId == KTO_DIGEST_NONE) return -1;
  const KTO_OID* oid = KTO_ASN_GetOID(plan.oid);
  if (!oid) return -1;
  // DER NULL, the algorithm parameters that go with a digest identifier in a DigestInfo.
  static const uint8_t kNull[] = {0x05, 0x00};
  KTO_AlgorithmIdentifier alg{*oid, KTO_BIN{2, const_cast<uint8_t*>(kNull)}};
  tarvok::OwnedBin algDer, octets;
  int rc = KTO_ASN_EncodePDU(algDer.get(), &alg, KTO_PDU_ALGORITHM_IDENTIFIER);
  KTO_BIN d = View(digest);
  if (rc == 0) rc = KTO_ASN_EncodePDU(octets.get(), &d, KTO_PDU_OCTET_STRING);
  if (rc != 0) return rc;
  const size_t body = algDer.view().size() + octets.view().size();
  // From 128 on, DER needs a longer length form than the single byte written below.
  if (body > 127) return -1;  // one length byte: every digest this table names fits
  out.clear();
  out.push_back(0x30);
  out.push_back(static_cast<uint8_t>(body));
  out.insert(out.end(), algDer.view().begin(), algDer.view().end());
  out.insert(out.end(), octets.view().begin(), octets.view().end());
  return 0;
}

// The public key and domain parameters matter only for KCDSA ids; other ids ignore them. Returns 0
// with out filled, -1 for an unknown id, or the failing step's code.
int TokenInput(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE pubKey, std::span<const uint8_t> data, int signAlgId,
               const KTO_BIN* domainParams, plat::SecureBytes& out) {
  Plan plan{};
  if (!PlanOf(signAlgId, plan)) return -1;
  if (plan.digestId == KTO_DIGEST_NONE) {
    out.assign(data.begin(), data.end());
    return 0;
  }
  // Z is taken with the digest of the signature id, as the toolkit's own
  // KCDSA signatures and checks take it.
  if (IsKcdsaSignature(signAlgId)) return KcdsaInput(ctx, pubKey, data, plan.digestId, domainParams, out);
  tarvok::OwnedBin digest;
  KTO_BIN in = View(data);
  // Takes the signature id, not the digest id, so its choice of digest must agree with PlanOf,
  // which supplies the identifier in WrapDigest.
  int rc = KTO_MakeDigest(digest.get(), &in, signAlgId);
  if (rc != 0) return rc;
  return WrapDigest(signAlgId, digest.view(), out);
}

}  // namespace oskel::p11

using namespace oskel::p11;

OSKEL_API int KTO_GenerateKeyPair_PKCS11(KTO_PKCS11_CTX* ctx, int keyKind, int usage, int bits,
                                         const unsigned char* params, int paramsLength, CK_OBJECT_HANDLE* pubKey,
                                         CK_OBJECT_HANDLE* privKey, unsigned char** id, int* idLength) {
  return KTO_PKCS11_GenKeyPair(ctx, keyKind, usage, bits, params, paramsLength, pubKey, privKey, id, idLength);
}

// For KCDSA ids the context's hPubKey must already be set, because Z depends on it.
OSKEL_API int KTO_GenSignature_PKCS11(KTO_BIN* signature, KTO_PKCS11_CTX* ctx, const KTO_BIN* data, int signAlgId,
                                      const KTO_BIN* domainParams) {
  OSKEL_TRACE(2, "[KTO_GenSignature_PKCS11] Start");
  if (!ctx || !signature || !data || !data->data || !data->length) return -1;
  return plat::Guarded(-1, [&] {
    // Emptied first, so a later failure can't leave an earlier signature in the caller's record.
    KTO_BIN_Reset(signature);
    plat::SecureBytes input;
    int rc = TokenInput(ctx, ctx->hPubKey, std::span<const uint8_t>(data->data, data->length), signAlgId,
                        domainParams, input);
    if (rc != 0) return rc;
    unsigned char* sig = nullptr;
    int sigLength = 0;
    rc = KTO_PKCS11_SignData(ctx, 0, input.data(), static_cast<int>(input.size()), &sig, &sigLength, signAlgId,
                             const_cast<KTO_BIN*>(domainParams));
    // The buffer is freed right after this, whatever the outcome, so signature needs its own copy
    // of the bytes.
    if (rc == 0 && KTO_BIN_Set(signature, sig, static_cast<uint32_t>(sigLength)) != 0) rc = -1;
    KTO_PKCS11_Free(sig);
    return rc;
  });
}

OSKEL_API int KTO_VerifySign_PKCS11(KTO_PKCS11_CTX* ctx, int signAlgId, const KTO_BIN* data,
                                    const KTO_BIN* signature) {
  OSKEL_TRACE(2, "[KTO_VerifySign_PKCS11] Start");
  if (!ctx || !data || !data->data || !data->length || !signature || !signature->data || !signature->length)
    return -1;
  return plat::Guarded(-1, [&] {
    // The token checks what signing gave it; KCDSA takes its domain
    // parameters from the public key itself.
    tarvok::OwnedBin params;
    // A KCDSA signature made with domain parameters other than the key's own gets a different Z
    // here and won't verify. For other ids params stays empty and TokenInput doesn't look at it.
    if (IsKcdsaSignature(signAlgId)) {
      Attrs a = MakeAttrs({KTO_CKA_KCDSA_PARAMS});
      // Stores the module's code in the context; a failure of TokenInput below is only returned.
      if (long rv = GetAttributes(ctx, ctx->hPubKey, a)) return Fail(ctx, rv);
      params.Set(ValueOf(a, KTO_CKA_KCDSA_PARAMS));
    }
    plat::SecureBytes input;
    int rc = TokenInput(ctx, ctx->hPubKey, std::span<const uint8_t>(data->data, data->length), signAlgId,
                        params.get(), input);
    if (rc != 0) return rc;
    return KTO_PKCS11_VerifyData(ctx, 0, input.data(), static_cast<int>(input.size()), signature->data,
                                 static_cast<int>(signature->length), signAlgId);
  });
}
