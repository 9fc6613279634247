// Certificates and keys imported onto a SoftHSM2 token: templates, labels and
// identifiers as pkcs11-tool lists them, the replacement of older
// certificates, and the overwrite question answered through the operator.
#include <plat/test_operator.h>

#include <map>

#include "softhsm_support.h"

namespace {

constexpr char kIssued[] = "Brenmoor Issued";
constexpr char kQuestion[] = "Do you want to overwrite?";

struct TokenObject {
  CK_OBJECT_HANDLE handle;
  CK_OBJECT_CLASS cls;
  std::string id, label;
};

std::string Hex(const std::string& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The token's own functions, but C_CreateObject answers 0x12 (an attribute
// type it does not know) to a private key and makes none, as a token that
// takes no such key may.
CK_FUNCTION_LIST g_noPrivateKeys;
decltype(CK_FUNCTION_LIST::C_CreateObject) g_tokenCreate = nullptr;
CK_RV CreateNoPrivateKey(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR h) {
  for (CK_ULONG i = 0; i < n; ++i)
    if (t[i].type == CKA_CLASS && *static_cast<CK_OBJECT_CLASS*>(t[i].pValue) == CKO_PRIVATE_KEY)
      return CKR_ATTRIBUTE_TYPE_INVALID;
  return g_tokenCreate(s, t, n, h);
}

class Pkcs11Import : public Pkcs11SoftHsm {
 protected:
  // A certificate of TestCA issued here: name.der, name.key (PEM), name.p8
  // (PKCS #8, triple DES under "secret"), name.pub.der; its subject key id.
  std::string Issue(const std::string& name, const std::string& subject, const std::string& keyUsage) {
    std::string d = work_.path().string() + "/" + name;
    WriteFile(d + ".ext", "keyUsage=critical," + keyUsage + "\nsubjectKeyIdentifier=hash\n");
    EXPECT_EQ(Peer({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", d + ".key", "-subj",
                    subject, "-out", d + ".csr"}),
              0);
    EXPECT_EQ(Peer({"openssl", "x509", "-req", "-in", d + ".csr", "-CA", g_pki->Path("ca.crt"), "-CAkey",
                    g_pki->Path("ca.key"), "-set_serial", std::to_string(++serial_), "-days", "30", "-extfile",
                    d + ".ext", "-outform", "DER", "-out", d + ".der"}),
              0);
    EXPECT_EQ(Peer({"openssl", "pkcs8", "-topk8", "-v2", "des3", "-in", d + ".key", "-outform", "DER", "-passout",
                    "pass:secret", "-out", d + ".p8"}),
              0);
    EXPECT_EQ(Peer({"openssl", "pkey", "-in", d + ".key", "-pubout", "-outform", "DER", "-out", d + ".pub.der"}), 0);
    std::string text;
    Peer({"openssl", "x509", "-inform", "DER", "-in", d + ".der", "-noout", "-ext", "subjectKeyIdentifier"}, &text);
    std::string ski;
    for (char c : text.substr(text.find('\n') + 1))
      if (isxdigit(static_cast<unsigned char>(c))) ski += static_cast<char>(tolower(c));
    return ski;
  }
  std::string File(const std::string& name) { return ReadFile(work_.path() / name); }

  // Puts a key pair of name onto the token with pkcs11-tool (no subject).
  void WriteKeys(const std::string& name, const std::string& hexId) {
    std::string d = work_.path().string() + "/" + name;
    ASSERT_EQ(Peer(Tool({"--write-object", d + ".key", "--type", "privkey", "--id", hexId, "--label", "mine"})), 0);
    ASSERT_EQ(Peer(Tool({"--write-object", d + ".pub.der", "--type", "pubkey", "--id", hexId, "--label", "mine"})),
              0);
  }

  std::vector<TokenObject> Objects() {
    std::vector<TokenObject> out;
    CK_FUNCTION_LIST* f = ctx_->pFunctionList;
    EXPECT_EQ(f->C_FindObjectsInit(ctx_->hSession, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE h[64];
    CK_ULONG n = 0;
    f->C_FindObjects(ctx_->hSession, h, 64, &n);
    f->C_FindObjectsFinal(ctx_->hSession);
    for (CK_ULONG i = 0; i < n; ++i) {
      TokenObject o{h[i], 0, "", ""};
      char id[64] = {}, label[64] = {};
      CK_ATTRIBUTE a[] = {{CKA_CLASS, &o.cls, sizeof o.cls}, {CKA_ID, id, sizeof id}, {CKA_LABEL, label, sizeof label}};
      f->C_GetAttributeValue(ctx_->hSession, h[i], a, 3);
      if (a[1].ulValueLen <= sizeof id) o.id.assign(id, a[1].ulValueLen);
      if (a[2].ulValueLen <= sizeof label) o.label.assign(label, a[2].ulValueLen);
      out.push_back(o);
    }
    return out;
  }
  // "class:hex id" of every object, for comparing whole token states.
  std::multiset<std::string> State() {
    std::multiset<std::string> s;
    for (const TokenObject& o : Objects()) s.insert(std::to_string(o.cls) + ":" + Hex(o.id));
    return s;
  }

  int Put(const std::string& id, const std::string& cert, const std::string& key, int flags,
          const char* password = "secret", std::string* outId = nullptr) {
    unsigned char* out = nullptr;
    int outLength = 0;
    int rc = KTO_PKCS11_PutCertKey(ctx_.get(), U(id), int(id.size()), U(cert), int(cert.size()), U(key),
                                   int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, password, flags, &out,
                                   &outLength, nullptr, nullptr);
    if (outId) *outId = out ? std::string(reinterpret_cast<char*>(out), outLength) : "";
    KTO_PKCS11_Free(out);
    return rc;
  }

  // The random object of an identifier: its value, or "none".
  std::string Random(const std::string& id) {
    unsigned char* value = nullptr;
    int length = 0;
    if (KTO_PKCS11_GetRandom(ctx_.get(), U(id), int(id.size()), &value, &length) != 0) return "none";
    std::string out = value ? S(value, length) : "";
    KTO_PKCS11_Free(value);
    return out;
  }
  void PutRandom(const std::string& id, const std::string& value) {
    ASSERT_EQ(KTO_PKCS11_PutRandom(ctx_.get(), U(id), int(id.size()), U(value), int(value.size())), 0)
        << ctx_->nLastError;
  }

  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  int serial_ = 100;
};

// A token that answers the private key's creation without making it: the
// import fails with the token's answer, and the older signing set (its
// certificate, both keys and its random object) is all still there.
TEST_F(Pkcs11Import, APrivateKeyTheTokenDidNotMakeKeepsTheOlderPairAndItsRandom) {
  Issue("e", "/CN=Signer/O=Test/C=KR", "digitalSignature");
  OpenAndLogin();
  PutRandom("\x01", "random of the older pair");
  const auto before = State();
  g_noPrivateKeys = *ctx_->pFunctionList;
  g_tokenCreate = g_noPrivateKeys.C_CreateObject;
  g_noPrivateKeys.C_CreateObject = CreateNoPrivateKey;
  ctx_->pFunctionList = &g_noPrivateKeys;
  EXPECT_EQ(Put("", File("e.der"), File("e.p8"), 0), -1);
  EXPECT_EQ(ctx_->nLastError, int32_t(CKR_ATTRIBUTE_TYPE_INVALID));
  EXPECT_EQ(State(), before);
  EXPECT_EQ(Random("\x01"), "random of the older pair");
}

// A certificate stored again for keys already on the token keeps them and
// their random object.
TEST_F(Pkcs11Import, StoringACertificateAgainForKeysOnTheTokenKeepsTheirRandom) {
  Issue("r", "/CN=Restored/O=Test/C=KR", "digitalSignature");
  WriteKeys("r", "0b");
  OpenAndLogin();
  PutRandom("\x0b", "random of the pair");
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(time);
    ASSERT_EQ(Put("\x0b", File("r.der"), "", 1, nullptr), 0) << ctx_->nLastError;
    EXPECT_EQ(Random("\x0b"), "random of the pair");
    EXPECT_EQ(State().count("1:0b"), 1u);
  }
}

TEST_F(Pkcs11Import, CertificateForKeysOnTheTokenTakesItsOwnIdentifier) {
  std::string ski = Issue("n", "/CN=New Holder/O=Test/C=KR", "digitalSignature");
  WriteKeys("n", "0a");
  OpenAndLogin();
  std::string outId;
  ASSERT_EQ(Put("\x0a", File("n.der"), "", 1 | 4, nullptr, &outId), 0) << ctx_->nLastError;
  EXPECT_EQ(Hex(outId), ski);
  // Keys relabelled and the certificate under the subject key identifier.
  std::map<CK_OBJECT_CLASS, TokenObject> byClass;
  for (const TokenObject& o : Objects())
    if (Hex(o.id) == ski) byClass[o.cls] = o;
  ASSERT_EQ(byClass.size(), 3u);
  for (auto& [cls, o] : byClass) EXPECT_EQ(o.label, kIssued) << cls;
  std::string listed;
  ASSERT_EQ(Peer(Tool({"--list-objects"}), &listed), 0);
  EXPECT_NE(listed.find("Certificate Object; type = X.509 cert\n  label:      Brenmoor Issued"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("ID:         " + ski), std::string::npos) << listed;
  // The whole line: the new identifier is a key's hash, which starts with 0a
  // one time in 256.
  EXPECT_EQ(listed.find("ID:         0a\n"), std::string::npos) << "no object keeps the old identifier\n" << listed;

  // No keys of the given identifier: 1101, nothing written.
  Issue("m", "/CN=Nobody/O=Test/C=KR", "digitalSignature");
  auto before = State();
  EXPECT_EQ(Put("\x0b", File("m.der"), "", 1, nullptr), -1);
  EXPECT_EQ(ctx_->nLastError, KTO_PKCS11_ERR_NO_OBJECT);
  EXPECT_EQ(State(), before);
}

TEST_F(Pkcs11Import, NewSigningCertificateReplacesTheOlderOneAndKeepsKeyManagement) {
  std::string ski = Issue("r", "/CN=Signer/O=Test/C=KR", "digitalSignature,nonRepudiation");
  WriteKeys("r", "0b");
  OpenAndLogin();
  ASSERT_EQ(Put("\x0b", File("r.der"), "", 1, nullptr), 0) << ctx_->nLastError;
  EXPECT_EQ(op_.MessageBoxes().size(), 0u) << "older objects go without a question";
  // The signing set 01 is gone with its keys; key management (02) and the others stay.
  std::multiset<std::string> want{"1:02", "2:02", "3:02", "1:03", "1:04", "1:0b", "2:0b", "3:0b"};
  EXPECT_EQ(State(), want);
}

TEST_F(Pkcs11Import, DecliningTheOverwriteOrAWrongPasswordLeavesTheTokenAsItWas) {
  Issue("w", "/CN=Signer/O=Test/C=KR", "digitalSignature");
  WriteKeys("w", "0c");  // a public key of the identifier exists: the import asks
  OpenAndLogin();
  auto before = State();
  op_.OnMessageBox(kQuestion, [](plat::testop::Win& box) { box.Click(IDNO); });
  EXPECT_EQ(Put("\x0c", File("w.der"), "", 0), 0);
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, "Alert");
  EXPECT_EQ(op_.MessageBoxes()[0].type & (MB_YESNO | MB_SYSTEMMODAL), UINT(MB_YESNO | MB_SYSTEMMODAL));
  EXPECT_EQ(State(), before) << "the older signing set stays too";

  // A key that does not decrypt: 1200 before anything is asked or changed.
  EXPECT_EQ(Put("\x0c", File("w.der"), File("w.p8"), 0, "wrong"), -1);
  EXPECT_EQ(ctx_->nLastError, KTO_PKCS11_ERR_DECODE);
  EXPECT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(State(), before);

  // Agreed: the new public key and certificate replace the old ones.
  op_.OnMessageBox(kQuestion, [](plat::testop::Win& box) { box.Click(IDYES); });
  ASSERT_EQ(Put("\x0c", File("w.der"), "", 0), 0) << ctx_->nLastError;
  EXPECT_EQ(op_.MessageBoxes().size(), 2u);
  std::multiset<std::string> want{"1:02", "2:02", "3:02", "1:03", "1:04", "1:0c", "2:0c", "3:0c"};
  EXPECT_EQ(State(), want);
  for (const TokenObject& o : Objects())
    if (o.id == "\x0c" && o.cls != CKO_PRIVATE_KEY) {
      EXPECT_EQ(o.label, kIssued);
    }
}

TEST_F(Pkcs11Import, MissingOrUndecodableCertificates) {
  OpenAndLogin();
  auto before = State();
  EXPECT_EQ(Put("\x0d", "", "", 0), -1);
  EXPECT_EQ(ctx_->nLastError, KTO_PKCS11_ERR_INVALID_INPUT);
  EXPECT_EQ(Put("\x0d", "not a certificate", "", 0), -1);
  EXPECT_EQ(ctx_->nLastError, KTO_PKCS11_ERR_DECODE);
  EXPECT_EQ(State(), before);
  KTO_PKCS11_CTX closed{};
  EXPECT_EQ(KTO_PKCS11_PutCertKey(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                  nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(KTO_PKCS11_PutCertKey(&closed, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                  nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            -1);
}

TEST_F(Pkcs11Import, CertificateAndEncryptedKeySignAsTheOriginal) {
  std::string ski = Issue("e", "/CN=Signer/O=Test/C=KR", "digitalSignature");
  OpenAndLogin();
  ASSERT_EQ(Put("", File("e.der"), File("e.p8"), 0), 0) << ctx_->nLastError;
  std::multiset<std::string> want{"1:02", "2:02", "3:02", "1:03", "1:04", "1:" + ski, "2:" + ski, "3:" + ski};
  EXPECT_EQ(State(), want);
  std::string id;
  for (const TokenObject& o : Objects())
    if (Hex(o.id) == ski) id = o.id;
  ctx_->hPrivKey = Key(true, id);
  const std::string msg = "signed by the imported key";
  tarvok::OwnedBin data(std::span<const uint8_t>(U(msg), msg.size())), sig;
  ASSERT_EQ(KTO_GenSignature_PKCS11(sig.get(), ctx_.get(), data.get(), 4, nullptr), 0) << ctx_->nLastError;
  WriteFile(work_.path() / "msg", msg);
  WriteFile(work_.path() / "sig", std::string(reinterpret_cast<char*>(sig.get()->data), sig.get()->length));
  EXPECT_EQ(Peer({"openssl", "dgst", "-sha256", "-verify", (work_.path() / "e.pub.der").string(), "-keyform", "DER",
                  "-signature", (work_.path() / "sig").string(), (work_.path() / "msg").string()}),
            0);
}

}  // namespace
