// KCDSA certificates and keys imported onto our fake module (SoftHSM2 has no
// KCDSA key type): the vendor key type, the domain-parameter attribute, the
// template sizes, the random object, and relabelling that the token refuses.
#include <OskelPKIX_QM.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <tarvok/bin.h>
#include <tarvok/digest.h>
#include <tarvok/sign.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_p11.h"
#include "free_check.h"
#include "machine_fixture.h"
#include "p11_test_support.h"

namespace {

using ::testing::Contains;
using Der = std::string;

// Must name the same directory and module as the LinkModule call in SetUp, or the context won't
// lead to the fake library.
constexpr char kModule[] = "C:\\Program Files\\Fake\\fakep11.dll";

// Writes one DER element. Contents under 128 bytes get a single length byte; longer ones get a
// count byte and the length in big-endian order. A length of 300 is 0x012C: the loop puts 2C in,
// then 01 before it, giving 82 01 2C.
Der Tlv(uint8_t tag, const Der& content) {
  Der out(1, char(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(char(n));
  } else {
    Der len;
    for (; n; n >>= 8) len.insert(len.begin(), char(n & 0xff));
    out.push_back(char(0x80 | len.size()));
    out += len;
  }
  return out + content;
}
Der Seq(std::initializer_list<Der> parts) {
  Der c;
  for (const auto& p : parts) c += p;
  return Tlv(0x30, c);
}
Der Str(const KTO_BIN* b) { return Der(reinterpret_cast<const char*>(b->data), b->length); }
// The span borrows the string's bytes, so the string must outlive every use of it.
std::span<const uint8_t> Span(const Der& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A KCDSA key pair and a certificate of its public key (the signature is not
// checked by the import, so it is a placeholder).
struct KcdsaCert {
  tarvok::OwnedBin pub, priv, params;
  Der der, y, x, keyBits;
  KcdsaCert() {
    // On failure der stays empty, which SetUp checks before anything else.
    if (KTO_GenerateKeyPair(pub.get(), priv.get(), params.get(), 11, 1024) != 0) return;
    const Der kIdKcdsa = Tlv(0x06, "\x2A\x83\x1A\x8C\x9A\x44\x01\x01");
    const Der name = Seq({Tlv(0x31, Seq({Tlv(0x06, "\x55\x04\x03"), Tlv(0x0c, "KCDSA Holder")}))});
    keyBits = Str(pub.get());
    // The zero byte before the key is the BIT STRING's count of unused bits. keyBits is kept
    // without it because the identifier digest is taken over the key alone.
    Der spki = Seq({Seq({kIdKcdsa, Str(params.get())}), Tlv(0x03, Der(1, '\0') + keyBits)});
    Der keyUsage = Seq({Tlv(0x06, "\x55\x1D\x0F"), Tlv(0x01, "\xff"), Tlv(0x04, Der("\x03\x02\x07\x80", 4))});
    // The same name serves as issuer and subject. Key usage is the only extension; adding a
    // subject key identifier would undermine the test that expects the identifier to be a digest.
    Der tbs = Seq({Tlv(0xA0, Tlv(0x02, "\x02")), Tlv(0x02, "\x05"),
                   Seq({Tlv(0x06, "\x2A\x83\x1A\x8C\x9A\x44\x01\x05")}), name,
                   Seq({Tlv(0x17, "200101000000Z"), Tlv(0x17, "491231235959Z")}), name, spki,
                   Tlv(0xA3, Seq({keyUsage}))});
    // The explicit length is needed because the literal starts with a zero byte and would
    // otherwise become an empty string.
    der = Seq({tbs, Seq({Tlv(0x06, "\x2A\x83\x1A\x8C\x9A\x44\x01\x05")}), Tlv(0x03, Der("\0\x30\x00", 3))});
    // Reduces a DER INTEGER to its bare magnitude, the form the token attributes are compared
    // with. With 129 content bytes the header is 02 81 81, so 2 + 1 bytes are skipped, and then
    // the leading zero that keeps the number positive is dropped.
    auto value = [](const Der& integer) {
      Der v = integer.substr(integer[1] & 0x80 ? 2 + (integer[1] & 0x7f) : 2);
      while (v.size() > 1 && v[0] == 0) v.erase(0, 1);
      return v;
    };
    y = value(keyBits);
    x = value(Str(priv.get()));
  }
};

class Pkcs11ImportKcdsa : public ::testing::Test {
 protected:
  // The fake is reset and linked before initialisation loads it. The log is emptied last, so each
  // test sees only the calls it causes itself.
  void SetUp() override {
    ASSERT_FALSE(cert_.der.empty());
    fake_p11_reset();
    p11test::LinkModule(machine_, "C:\\Program Files\\Fake", "fakep11", nimbra::test::BuildLibDir() / "libfakep11.so");
    ctx_ = p11test::ContextFor(kModule);
    ASSERT_EQ(KTO_PKCS11_Initialize(ctx_.get()), 0) << ctx_->nLastError;
    fake_p11_take_log();
  }
  void TearDown() override { KTO_PKCS11_Finalize(ctx_.get()); }

  // Asks for the length with a null buffer first, then fetches the value into a string of that
  // size. An attribute that can't be read gives an empty string.
  Der Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (ctx_->pFunctionList->C_GetAttributeValue(ctx_->hSession, h, &a, 1) != CKR_OK) return "";
    Der v(a.ulValueLen, '\0');
    a.pValue = v.data();
    ctx_->pFunctionList->C_GetAttributeValue(ctx_->hSession, h, &a, 1);
    return v;
  }
  // The first object of the class (and identifier, when given).
  CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS cls, const Der& id = "") {
    // The class comes first so that the search can use just one attribute when no identifier is
    // given. A result of 0 means not found, as PKCS#11 reserves 0 as the invalid handle.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    ctx_->pFunctionList->C_FindObjectsInit(ctx_->hSession, t, id.empty() ? 1 : 2);
    ctx_->pFunctionList->C_FindObjects(ctx_->hSession, &h, 1, &n);
    // A session can have only one search active, so it must be closed before the next Find.
    ctx_->pFunctionList->C_FindObjectsFinal(ctx_->hSession);
    return n ? h : 0;
  }
  // Key types are compared as raw bytes, in the machine's own size and byte order of CK_ULONG.
  Der Ulong(CK_ULONG v) { return Der(reinterpret_cast<char*>(&v), sizeof v); }
  int Put(const Der& id, const Der& key, int flags, std::string* outId = nullptr) {
    unsigned char* out = nullptr;
    int outLength = 0;
    int rc = KTO_PKCS11_PutCertKey(ctx_.get(), Span(id).data(), int(id.size()), Span(cert_.der).data(),
                                   int(cert_.der.size()), Span(key).data(), int(key.size()), nullptr, 0, nullptr, 0,
                                   nullptr, 0, "pw", flags, &out, &outLength, nullptr, nullptr);
    // The returned identifier is copied before the library's buffer is released; without one,
    // outId becomes empty.
    if (outId) *outId = out ? Der(reinterpret_cast<char*>(out), outLength) : "";
    KTO_PKCS11_Free(out);
    return rc;
  }

  // One key pair and certificate are generated on first use and shared by all tests here, so tests
  // must not change them.
  static KcdsaCert& Made() {
    static KcdsaCert c;
    return c;
  }
  KcdsaCert& cert_ = Made();
  nimbra::test::ScratchMachine machine_;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  std::unique_ptr<KTO_PKCS11_CTX> ctx_;
};

TEST_F(Pkcs11ImportKcdsa, PublicKeyAndCertificateCarryTheVendorKeyType) {
  // A certificate of the same subject whose value does not decode is passed over and kept.
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // Must equal the subject built in KcdsaCert, or the junk object wouldn't be a candidate at all.
  Der subject = Seq({Tlv(0x31, Seq({Tlv(0x06, "\x55\x04\x03"), Tlv(0x0c, "KCDSA Holder")}))});
  CK_ATTRIBUTE junk[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_SUBJECT, subject.data(), subject.size()},
                         {CKA_ID, const_cast<char*>("old"), 3},
                         {CKA_VALUE, const_cast<char*>("not a certificate"), 17}};
  CK_OBJECT_HANDLE kept = fake_p11_add_object(junk, 4);
  ASSERT_EQ(Put("kc", "", 0), 0) << ctx_->nLastError;
  EXPECT_EQ(Attribute(kept, CKA_ID), "old");
  std::vector<std::string> log = p11test::Lines(fake_p11_take_log());
  // The counts are the template sizes of the two objects created, so an attribute added to or
  // dropped from either import template shows up here.
  EXPECT_THAT(log, Contains("C_CreateObject count=11"));
  EXPECT_THAT(log, Contains("C_CreateObject count=8"));
  CK_OBJECT_HANDLE pub = Find(CKO_PUBLIC_KEY), cert = Find(CKO_CERTIFICATE, "kc");
  ASSERT_NE(pub, 0u);
  ASSERT_NE(cert, 0u);
  EXPECT_EQ(Attribute(pub, CKA_KEY_TYPE), Ulong(9));
  EXPECT_EQ(Attribute(pub, 0x190), Str(cert_.params.get()));
  EXPECT_EQ(Attribute(pub, CKA_VALUE), cert_.y);
  EXPECT_EQ(Attribute(pub, CKA_VERIFY), Der(1, '\1'));
  EXPECT_EQ(Attribute(pub, CKA_LABEL), "Brenmoor Issued");
  EXPECT_EQ(Attribute(cert, CKA_VALUE), cert_.der);
  EXPECT_EQ(Attribute(cert, CKA_ID), "kc");
}

TEST_F(Pkcs11ImportKcdsa, WithoutASubjectKeyIdentifierTheIdentifierIsTheKeysDigest) {
  std::string outId;
  ASSERT_EQ(Put("", "", 4, &outId), 0) << ctx_->nLastError;
  tarvok::OwnedBin sha1;
  // The digest covers the contents of the public key BIT STRING, without its tag, length or
  // unused-bits byte.
  KTO_BIN bits{uint32_t(cert_.keyBits.size()), reinterpret_cast<unsigned char*>(cert_.keyBits.data())};
  ASSERT_EQ(KTO_CSP_Hash(sha1.get(), &bits, KTO_DIGEST_SHA1), 0);
  EXPECT_EQ(outId, Str(sha1.get()));
  EXPECT_EQ(Attribute(Find(CKO_CERTIFICATE), CKA_ID), outId);
}

TEST_F(Pkcs11ImportKcdsa, KeysOnTheTokenAreRelabelledUnlessTheTokenRefuses) {
  // Each round starts from a reset fake; otherwise Find could return the certificate left by the
  // round before. The session opened in SetUp is used for both.
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    fake_p11_reset();
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &priv, sizeof priv}, {CKA_ID, const_cast<char*>("gen"), 3}};
    CK_ATTRIBUTE b[] = {{CKA_CLASS, &pub, sizeof pub}, {CKA_ID, const_cast<char*>("gen"), 3}};
    CK_OBJECT_HANDLE hPriv = fake_p11_add_object(a, 2), hPub = fake_p11_add_object(b, 2);
    fake_p11_set("setattr_rv", refuse ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK);
    std::string outId;
    ASSERT_EQ(Put("gen", "", 1 | 4, &outId), 0) << ctx_->nLastError;
    // Refused: the keys and the certificate keep the given identifier.
    Der want = refuse ? Der("gen") : Attribute(Find(CKO_CERTIFICATE), CKA_ID);
    // When relabelling works, the wanted value is read from the certificate itself, so these lines
    // prove that the certificate, both keys and the returned identifier agree, not which value
    // they share.
    EXPECT_EQ(outId, want);
    EXPECT_EQ(Attribute(Find(CKO_CERTIFICATE), CKA_ID), want);
    EXPECT_EQ(Attribute(hPriv, CKA_ID), want);
    EXPECT_EQ(Attribute(hPub, CKA_ID), want);
    if (!refuse) {
      EXPECT_EQ(Attribute(hPub, CKA_LABEL), "Brenmoor Issued");
    }
  }
}

TEST_F(Pkcs11ImportKcdsa, EncryptedKeyWithItsRandomObject) {
  tarvok::OwnedBin p8;
  const Der vid = "0123456789abcdef0123";
  tarvok::OwnedBin random(Span(vid));
  // The password has to be the one Put passes, since the import decrypts the key with it. The
  // random value is sealed in with the key and comes back as a separate data object.
  ASSERT_EQ(KTO_EncryptPrivateKey(p8.get(), nullptr, cert_.priv.get(), random.get(), cert_.params.get(), 9, 11, 2, "pw"),
            0);
  ASSERT_EQ(Put("kk", Str(p8.get()), 0), 0) << ctx_->nLastError;
  std::vector<std::string> log = p11test::Lines(fake_p11_take_log());
  EXPECT_THAT(log, Contains("C_CreateObject count=12"));
  CK_OBJECT_HANDLE priv = Find(CKO_PRIVATE_KEY), data = Find(CKO_DATA);
  ASSERT_NE(priv, 0u);
  EXPECT_EQ(Attribute(priv, CKA_KEY_TYPE), Ulong(9));
  EXPECT_EQ(Attribute(priv, 0x190), Str(cert_.params.get()));
  EXPECT_EQ(Attribute(priv, CKA_VALUE), cert_.x);
  EXPECT_EQ(Attribute(priv, CKA_SIGN), Der(1, '\1'));
  ASSERT_NE(data, 0u);
  // The label ends in the identifier in hex: each k is 0x6b, so kk becomes 6b6b.
  EXPECT_EQ(Attribute(data, CKA_LABEL), "R4VID=6b6b");
  EXPECT_EQ(Attribute(data, CKA_VALUE), vid);
}

TEST_F(Pkcs11ImportKcdsa, TheDecryptedKeyLeavesNoCopyInFreedMemory) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator is in charge";
  tarvok::OwnedBin p8;
  // The key is encrypted before the checker exists, so buffers freed by this step aren't counted
  // against the import.
  ASSERT_EQ(KTO_EncryptPrivateKey(p8.get(), nullptr, cert_.priv.get(), nullptr, cert_.params.get(), 9, 11, 2, "pw"), 0);
  const Der encrypted = Str(p8.get());
  // Static storage is never handed back to the heap, so the reference copy can't itself be
  // reported as a leftover.
  static char secret[256];
  ASSERT_LE(cert_.x.size(), sizeof secret);
  memcpy(secret, cert_.x.data(), cert_.x.size());
  {
    // The block limits the check to the import call.
    nimbra::test::FreeChecker check(std::string_view(secret, cert_.x.size()));
    ASSERT_EQ(Put("kk", encrypted, 0), 0) << ctx_->nLastError;
    EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
  }
  // Read only after the checker is gone, because Attribute returns the key in a heap string whose
  // release would count as a hit. It also confirms that the key really was imported.
  EXPECT_EQ(Attribute(Find(CKO_PRIVATE_KEY), CKA_VALUE), cert_.x);
}

}  // namespace
