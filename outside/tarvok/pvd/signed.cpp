/*
 * Maps a signature algorithm identifier to the toolkit's signature and digest numbers, and checks
 * signed bytes with them. A caller first splits the issuer's SubjectPublicKeyInfo with
 * ReadPublicKey, then hands the result to VerifySigned, which looks up the table and follows
 * either the KCDSA or the RSA and DSA route. The weak-digest and same-algorithm tests are
 * separate: VerifySigned does not apply them, so the path builder must call them itself before it
 * relies on an issuer's signature.
 */
#include "pvd/signed.h"

#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>
#include <tarvok/digest.h>
#include <tarvok/kcdsa.h>
#include <tarvok/pvd.h>
#include <tarvok/sign.h>

#include <algorithm>

#include "internal/util.h"

namespace tarvok::pvd {
namespace {

// The signature and digest numbers are separate numberings: SHA-256 with RSA is signature 4 but
// digest 6.
struct SigRow {
  // The list does not own its bytes; they live as long as the static table does.
  std::initializer_list<uint8_t> oid;
  int signId;
  int digestId;  // 0: the signature call digests the data itself (KCDSA)
  int keyKind;
  bool weak = false;  // a digest of under 80 bits of security
};

// Signature algorithms of certificates and CRLs the validator checks.
const SigRow kRows[] = {
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02}, 1, 1, KTO_KEY_RSA, true},  // md2WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}, 2, 2, KTO_KEY_RSA, true},  // md5WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}, 3, 3, KTO_KEY_RSA},  // sha1WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, 4, 6, KTO_KEY_RSA},  // sha256WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C}, 5, 7, KTO_KEY_RSA},  // sha384WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D}, 6, 8, KTO_KEY_RSA},  // sha512WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03}, 15, 3, KTO_KEY_DSA},              // dsa-with-sha1
    {{0x2A, 0x83, 0x1A, 0x8C, 0x9A, 0x44, 0x01, 0x04}, 22, 0, KTO_KEY_KCDSA},      // kcdsa1WithHAS160
    {{0x2A, 0x83, 0x1A, 0x8C, 0x9A, 0x44, 0x01, 0x05}, 21, 0, KTO_KEY_KCDSA},      // kcdsa1WithSHA1
};

// The length is compared first, so the byte comparison never reads past the identifier. Null means
// the algorithm is not in the table.
const SigRow* Find(const KTO_OID& oid) {
  for (const auto& r : kRows)
    if (oid.length == r.oid.size() && std::equal(r.oid.begin(), r.oid.end(), oid.data)) return &r;
  return nullptr;
}

}  // namespace

// An algorithm outside the table is reported as not weak; VerifySigned is what refuses it.
bool WeakDigest(const KTO_AlgorithmIdentifier& alg) {
  const SigRow* row = Find(alg.algorithm);
  return row && row->weak;
}

// An empty parameter field does not match one that holds bytes, even if both would mean the same
// to a verifier.
bool SameAlgorithm(const KTO_AlgorithmIdentifier& a, const KTO_AlgorithmIdentifier& b) {
  return std::ranges::equal(view(&a.algorithm), view(&b.algorithm)) &&
         std::ranges::equal(view(&a.parameters), view(&b.parameters));
}

// Compares each extension with those before it. A null stack counts as having no extensions, so
// the answer is false.
bool RepeatsAnExtension(const STACK_OF(X509_EXTENSION) * exts) {
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i)
    for (int j = 0; j < i; ++j)
      if (OBJ_cmp(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts, i)),
                  X509_EXTENSION_get_object(sk_X509_EXTENSION_value(exts, j))) == 0)
        return true;
  return false;
}

// The spans in out point into spki, which must outlive them. out is written only after every check
// passed.
bool ReadPublicKey(std::span<const uint8_t> spki, PublicKey& out) {
  der::Reader r(spki);
  der::Tlv seq, alg, bits, oid;
  if (!r.Expect(der::kSequence, seq) || !r.empty()) return false;
  der::Reader body(seq.content);
  if (!body.Expect(der::kSequence, alg) || !body.Expect(der::kBitString, bits) || !body.empty()) return false;
  der::Reader a(alg.content);
  // The first octet of a BIT STRING counts its unused bits; a key is whole bytes, so it must be 0
  // and is dropped below.
  if (!a.Expect(der::kOid, oid) || bits.content.empty() || bits.content[0] != 0) return false;
  out.spki = seq.whole;
  out.bits = bits.content.subspan(1);
  out.params = a.rest();
  return true;
}

int VerifySigned(std::span<const uint8_t> tbs, const KTO_AlgorithmIdentifier& alg,
                 std::span<const uint8_t> signature, const PublicKey& key, int failCode) {
  const SigRow* row = Find(alg.algorithm);
  if (!row) return KTO_PVD_ERR_ALGORITHM;
  OwnedBin sig(signature), data(tbs);
  int rc;
  // KCDSA gets the data undigested, with the domain parameters and the public key passed apart.
  if (row->keyKind == KTO_KEY_KCDSA) {
    OwnedBin params(key.params), pub(key.bits);
    KTO_KCDSA_PARAM rec{params.get(), pub.get(), nullptr};
    rc = KTO_CSP_VerifySignature(sig.get(), data.get(), pub.get(), row->signId, &rec);
  } else {
    OwnedBin digest;
    // A failed digest is reported like a bad signature, with the caller's code.
    if (KTO_CSP_Hash(digest.get(), data.get(), row->digestId) != 0) return failCode;
    // RSA and DSA keys are read from the whole SubjectPublicKeyInfo.
    OwnedBin pub(key.spki);
    rc = KTO_CSP_VerifySignature(sig.get(), digest.get(), pub.get(), row->signId, nullptr);
  }
  return rc == 0 ? 0 : failCode;
}

}  // namespace tarvok::pvd
