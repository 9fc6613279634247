// KCDSA certificates signed by the toolkit: OpenSSL parses them but cannot
// check their signatures; the validator checks them with the toolkit's own
// calls, and the signers read from them the digest to sign with.
#include <OskelPKIX_QM.h>
#include <tarvok/sign.h>

#include "chain_support.h"

namespace {

using namespace chain_test;
using Der = std::string;

// Encodes one DER element with a single-octet tag. Content under 128 bytes gets one length octet;
// longer content gets a count octet with the high bit set, then the length itself. 200 bytes give
// 81 C8, 300 give 82 01 2C.
Der Tlv(uint8_t tag, const Der& content) {
  Der out(1, char(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(char(n));
  } else {
    Der len;
    // Prepending the low byte each time leaves the length big-endian with no leading zero octet,
    // as DER requires.
    for (; n; n >>= 8) len.insert(len.begin(), char(n & 0xff));
    out.push_back(char(0x80 | len.size()));
    out += len;
  }
  return out + content;
}
// The parts must already be encoded. An empty string adds nothing, which is how Certificate leaves
// out an optional field.
Der Seq(std::initializer_list<Der> parts) {
  Der c;
  for (const auto& p : parts) c += p;
  return Tlv(0x30, c);
}
Der Name(const std::string& cn) {
  return Seq({Tlv(0x31, Seq({Tlv(0x06, "\x55\x04\x03"), Tlv(0x0c, cn)}))});
}
// These literals become strings through a C-string constructor, so an identifier containing a zero
// octet would be cut short there; none of these has one.
const Der kIdKcdsa = Tlv(0x06, "\x2A\x83\x1A\x8C\x9A\x44\x01\x01");
const Der kKcdsaSha1 = Tlv(0x06, "\x2A\x83\x1A\x8C\x9A\x44\x01\x05");
const Der kKcdsaHas160 = Tlv(0x06, "\x2A\x83\x1A\x8C\x9A\x44\x01\x04");

struct KeyPair {
  Buf priv, pub;
};

// Domain parameters of 1,024 bits and two key pairs under them.
void MakeKeys(Buf& params, KeyPair& first, KeyPair& second) {
  // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  const int32_t pBytes = 128;
  ASSERT_EQ(KTO_CSP_GenerateParam(params.get(), KTO_KEY_KCDSA, &pBytes), 0);
  KTO_KEYGEN_PARAM kg{0, 0, params.get()};
  for (KeyPair* k : {&first, &second})
    ASSERT_EQ(KTO_CSP_GenerateKeyPair(k->priv.get(), k->pub.get(), KTO_KEY_KCDSA, &kg), 0);
}

// A certificate for subject's key signed with the issuer's private key
// (kcdsa1WithSHA1 unless another signature algorithm and id are given).
Der Certificate(const std::string& issuer, const std::string& subject, const Buf& params, KeyPair& subjectKey,
                KeyPair& issuerKey, const Buf& issuerPub, bool ca, int serial, const Der& sigAlg = kKcdsaSha1,
                int signId = KTO_SIGN_KCDSA_SHA1) {
  // The parameters are spliced in as they are, beside the key's identifier. The zero octet before
  // the public key is the BIT STRING's count of unused bits.
  Der spki = Seq({Seq({kIdKcdsa, std::string(reinterpret_cast<const char*>(params.get()->data), params.get()->length)}),
                  Tlv(0x03, std::string(1, '\0') + subjectKey.pub.str())});
  Der ext = ca ? Tlv(0xA3, Seq({Seq({Tlv(0x06, "\x55\x1D\x13"), Tlv(0x01, "\xff"), Tlv(0x04, Seq({Tlv(0x01, "\xff")}))})}))
               : "";
  // Version 2 means X.509 v3, needed for extensions. The serial is a single octet, so keep it
  // within 1 to 127: 128 would read as a negative INTEGER.
  Der tbs = Seq({Tlv(0xA0, Tlv(0x02, "\x02")), Tlv(0x02, std::string(1, char(serial))), Seq({sigAlg}),
                 Name(issuer), Seq({Tlv(0x17, "200101000000Z"), Tlv(0x17, "491231235959Z")}), Name(subject), spki,
                 ext});
  Buf data(tbs), sig;
  Buf p(std::string(reinterpret_cast<const char*>(params.get()->data), params.get()->length));
  // issuerPub must be the public half of issuerKey, since KCDSA hashes a value derived from the
  // signer's public key ahead of the message.
  KTO_KCDSA_PARAM rec{p.get(), const_cast<Buf&>(issuerPub).get(), nullptr};
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(KTO_CSP_ComputeSignature(sig.get(), data.get(), issuerKey.priv.get(), signId, &rec), 0);
  return Seq({tbs, Seq({sigAlg}), Tlv(0x03, std::string(1, '\0') + sig.str())});
}

TEST(KcdsaPath, AChainOfKcdsaSignaturesValidates) {
  Buf params;
  KeyPair rootKey, leafKey;
  ASSERT_NO_FATAL_FAILURE(MakeKeys(params, rootKey, leafKey));
  Der root = Certificate("KCDSA Root", "KCDSA Root", params, rootKey, rootKey, rootKey.pub, true, 1);
  Der leaf = Certificate("KCDSA Root", "KCDSA Leaf", params, leafKey, rootKey, rootKey.pub, false, 2);

  nimbra::test::ScratchMachine machine(LocalSpec());
  Buf rootBin(root);
  // objects only points into rootBin, which therefore has to outlive both validations.
  KTO_VERIFY_OBJECTS objects{0, 0, rootBin.get(), nullptr, nullptr, nullptr};
  Decoded good(leaf);
  ASSERT_NE(good.cert, nullptr);
  KTO_PVD_RESULT result{};
  EXPECT_EQ(KTO_VerifyCertPathEx(good.cert, "any-policy", "C:\\none", nullptr, nullptr, nullptr, 0, 0x8000, &objects,
                                 &result),
            0);
  // The leaf and the root make two nodes; they are counted before the reset below.
  int length = 0;
  for (auto* n = result.path; n; n = n->next) ++length;
  EXPECT_EQ(length, 2);
  KTO_PVD_CertPathResult_Reset(&result);

  // One bit of the signature changed: refused.
  Der bad = leaf;
  // The signature is the last field, so this byte lies inside it, and flipping a bit leaves every
  // DER length intact: the certificate still decodes.
  bad[bad.size() - 3] ^= 1;
  Decoded tampered(bad);
  ASSERT_NE(tampered.cert, nullptr);
  EXPECT_EQ(KTO_VerifyCertPathEx(tampered.cert, "any-policy", "C:\\none", nullptr, nullptr, nullptr, 0, 0x8000,
                                 &objects, nullptr),
            KTO_PVD_ERR_SIGNATURE);
}

TEST(KcdsaPath, AKcdsaSignedCertificateNamesTheDigestItsHolderSignsWith) {
  Buf params;
  KeyPair rootKey, userKey;
  ASSERT_NO_FATAL_FAILURE(MakeKeys(params, rootKey, userKey));
  struct Case {
    const char* name;
    const Der& sigAlg;
    int signId, digestId;
  } cases[] = {{"kcdsa1WithHAS160", kKcdsaHas160, KTO_SIGN_KCDSA_HAS160, KTO_DIGEST_HAS160},
               {"kcdsa1WithSHA1", kKcdsaSha1, KTO_SIGN_KCDSA_SHA1, KTO_DIGEST_SHA1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buf user(Certificate("KCDSA Root", "KCDSA User", params, userKey, rootKey, rootKey.pub, false, 3, c.sigAlg,
                         c.signId));
    // Start values that show up in the checks below if the call returns 0 without setting its
    // outputs.
    int digest = -7, sign = -7;
    ASSERT_EQ(KTO_Cert_HashSignAlg(&digest, &sign, user.get()), 0);
    EXPECT_EQ(sign, c.signId);
    // Both cases certify the same user key, so the digest can only follow from the certificate's
    // signature algorithm.
    EXPECT_EQ(digest, c.digestId);
    // The pair the caller puts in its context signs with that digest.
    EXPECT_EQ(KTO_GetSignAlgFromDigestIDnKeyID(digest, KTO_KEY_KCDSA), c.signId);
  }
}

}  // namespace
