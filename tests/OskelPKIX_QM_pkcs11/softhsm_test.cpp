// The PKCS#11 layer on a SoftHSM2 token named in npki_pkcs11.cnf, with
// pkcs11-tool and openssl as peers.
#include "softhsm_support.h"

namespace {

// Drives the KTO_PKCS11_ calls on a real token and has a second party confirm the results: openssl
// verifies or opens what the token produced, and pkcs11-tool signs for it or lists what it stores.
// Apart from the wrong-PIN and serial tests, which build their own context, each test calls
// OpenAndLogin first and then works through ctx_. Files for the peers pass through work_, and
// certificates and keys come from g_pki. A failing call returns -1 and leaves its reason in
// nLastError.
TEST_F(Pkcs11SoftHsm, ListsCertificatesByUsage) {
  OpenAndLogin();
  using Set = std::set<std::string>;
  // Usage 1 leaves out 02 and usage 2 leaves out 01 and 04, while 03 serves both; usage 0 sets no
  // limit and gives the union.
  EXPECT_EQ(CertIds(1), (Set{"01", "03", "04"}));
  EXPECT_EQ(CertIds(2), (Set{"02", "03"}));
  EXPECT_EQ(CertIds(0), (Set{"01", "02", "03", "04"}));
}

TEST_F(Pkcs11SoftHsm, ListsAcceptableCertificatesThroughTheFilter) {
  OpenAndLogin();
  KTO_BIN_LIST *certs = nullptr, *ids = nullptr;
  // Mode 1 selects by the text filter alone, so the issuer node is null.
  ASSERT_EQ(KTO_PKCS11_GetAcceptableCertList(ctx_.get(), 1, nullptr, "testca:1.2.3.4", 0, &certs, &ids), 0);
  EXPECT_EQ(Ids(certs, ids), (std::set<std::string>{"01", "02"}));

  // Mode 0: the other CA's Name, as DER, from its certificate.
  std::string other = ReadFile(g_pki->Path("o.der"));
  KTO_BIN in{uint32_t(other.size()), reinterpret_cast<unsigned char*>(other.data())};
  void* pdu = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE), 0);
  KTO_Name* issuer = static_cast<KTO_Certificate*>(pdu)->issuer;
  // The node holds a pointer into the decoded certificate, so the PDU has to outlive the list
  // call.
  KTO_PKCS11_ISSUER_NODE node{nullptr, issuer->der.length, issuer->der.data};
  certs = ids = nullptr;
  // EXPECT, not ASSERT: a failure must not leave the test before the PDU is freed.
  EXPECT_EQ(KTO_PKCS11_GetAcceptableCertList(ctx_.get(), 0, &node, "", 1, &certs, &ids), 0);
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  EXPECT_EQ(Ids(certs, ids), (std::set<std::string>{"04"}));
}

TEST_F(Pkcs11SoftHsm, WrongPinIsTheModulesCode) {
  auto ctx = p11test::ContextFor(kModule);
  ASSERT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0) << ctx->nLastError;
  // SetPin takes the wrong PIN without complaint; only Login puts it to the token.
  ASSERT_EQ(KTO_PKCS11_SetPin(ctx.get(), "9999"), 0);
  EXPECT_EQ(KTO_PKCS11_Login(ctx.get(), nullptr, nullptr), -1);
  // The module's own CKR code comes through unchanged, so a caller can tell a bad PIN from other
  // failures.
  EXPECT_EQ(ctx->nLastError, int(CKR_PIN_INCORRECT));
  KTO_PKCS11_Finalize(ctx.get());
}

TEST_F(Pkcs11SoftHsm, OurSignatureVerifiesWithOpenssl) {
  OpenAndLogin();
  const std::string msg = "message to sign";
  // SignData gets the finished DigestInfo, not the message. openssl hashes msg itself and expects
  // this structure inside the padding, so another hash in the layer would make the check fail.
  std::string di = Sha256DigestInfo(msg);
  // The signing key is passed in the context, so the handle must be set before SignData.
  ctx_->hPrivKey = Key(true, "\x01");
  ASSERT_NE(ctx_->hPrivKey, 0u);
  unsigned char* sig = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_SignData(ctx_.get(), 0, U(di), int(di.size()), &sig, &len, 1, nullptr), 0) << ctx_->nLastError;
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  ASSERT_EQ(len, 256);
  WriteFile(work_.path() / "msg", msg);
  WriteFile(work_.path() / "sig", S(sig, len));
  KTO_PKCS11_Free(sig);
  EXPECT_EQ(Peer({"openssl", "dgst", "-sha256", "-verify", g_pki->Path("s.pub"), "-signature",
                 (work_.path() / "sig").string(), (work_.path() / "msg").string()}),
            0);
}

TEST_F(Pkcs11SoftHsm, PeerSignatureVerifiesWithOurs) {
  OpenAndLogin();
  const std::string msg = "signed by the peer";
  WriteFile(work_.path() / "msg", msg);
  // This mechanism hashes the file and builds the DigestInfo itself, while VerifyData below must
  // be handed the DigestInfo; both have to arrive at the same bytes.
  ASSERT_EQ(Peer(Tool({"--sign", "--id", "01", "--mechanism", "SHA256-RSA-PKCS", "--input-file",
                      (work_.path() / "msg").string(), "--output-file", (work_.path() / "sig").string()})),
            0);
  std::string sig = ReadFile(work_.path() / "sig"), di = Sha256DigestInfo(msg);
  CK_OBJECT_HANDLE pub = Key(false, "\x01");
  ASSERT_NE(pub, 0u);
  EXPECT_EQ(KTO_PKCS11_VerifyData(ctx_.get(), pub, U(di), int(di.size()), U(sig), int(sig.size()), 1), 0)
      << ctx_->nLastError;
  // One flipped bit keeps the length at 256, so the refusal concerns the signature's value and not
  // its size.
  sig[10] ^= 0x40;
  EXPECT_EQ(KTO_PKCS11_VerifyData(ctx_.get(), pub, U(di), int(di.size()), U(sig), int(sig.size()), 1), -1);
  EXPECT_EQ(ctx_->nLastError, int(CKR_SIGNATURE_INVALID));
}

TEST_F(Pkcs11SoftHsm, EncryptionWithA2048BitKeyOpensWithOpenssl) {
  OpenAndLogin();
  const std::string plain = "session key bytes";
  unsigned char* out = nullptr;
  int len = 0;
  // The key is found by its one-byte ID, so no handle is looked up first.
  ASSERT_EQ(KTO_PKCS11_EncryptWithPublicKey(ctx_.get(), 0, U(std::string("\x02")), 1, 0, U(plain), int(plain.size()),
                                            &out, &len),
            0)
      << ctx_->nLastError;
  ASSERT_EQ(len, 256);
  WriteFile(work_.path() / "enc", S(out, len));
  KTO_PKCS11_Free(out);
  std::string opened;
  // Without a padding option pkeyutl assumes PKCS #1 v1.5, so the plaintext comes back only if the
  // layer padded that way.
  ASSERT_EQ(Peer({"openssl", "pkeyutl", "-decrypt", "-inkey", g_pki->Path("k.key"), "-in",
                 (work_.path() / "enc").string(), "-out", (work_.path() / "dec").string()}),
            0);
  EXPECT_EQ(ReadFile(work_.path() / "dec"), plain);
}

TEST_F(Pkcs11SoftHsm, PeerEncryptionDecryptsOnTheToken) {
  OpenAndLogin();
  const std::string plain = "from the peer";
  WriteFile(work_.path() / "plain", plain);
  ASSERT_EQ(Peer({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", g_pki->Path("k.pub"), "-in",
                 (work_.path() / "plain").string(), "-out", (work_.path() / "enc").string()}),
            0);
  std::string enc = ReadFile(work_.path() / "enc");
  unsigned char* out = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_DecryptWithPrivateKey(ctx_.get(), 0, U(std::string("\x02")), 1, 0, U(enc), int(enc.size()),
                                             &out, &len),
            0)
      << ctx_->nLastError;
  // The padding is already stripped: 13 bytes come back from a 256-byte block.
  EXPECT_EQ(S(out, len), plain);
  KTO_PKCS11_Free(out);
}

TEST_F(Pkcs11SoftHsm, GeneratedKeyPairsReadBackWithThePeer) {
  OpenAndLogin();
  CK_OBJECT_HANDLE pub1 = 0, priv1 = 0, pub2 = 0, priv2 = 0;
  unsigned char* id1 = nullptr;
  int id1Len = 0;
  // The third argument sets the use of the pair: 1 gives sign and verify, 2 gives decrypt and
  // encrypt with unwrap and wrap, as the usage lines at the end show.
  ASSERT_EQ(KTO_PKCS11_GenKeyPair(ctx_.get(), 1, 1, 2048, nullptr, 0, &pub1, &priv1, &id1, &id1Len), 0)
      << ctx_->nLastError;
  ASSERT_EQ(id1Len, 20);
  std::string id1Text = S(id1, id1Len);
  KTO_PKCS11_Free(id1);
  // The identifier is hex text, 20 characters long, and not raw bytes. The listing prints each
  // character as two digits, so it shows up there as 40.
  EXPECT_EQ(id1Text.find_first_not_of("0123456789abcdef"), std::string::npos) << id1Text;
  unsigned char* km = nullptr;
  int kmLen = 0;
  ASSERT_EQ(KTO_PKCS11_GenKeyPair(ctx_.get(), 1, 2, 2048, nullptr, 0, &pub2, &priv2, &km, &kmLen), 0);
  std::string kmText = S(km, kmLen);
  KTO_PKCS11_Free(km);

  unsigned char *mod = nullptr, *exp = nullptr;
  int modLen = 0, expLen = 0, bits = 0;
  ASSERT_EQ(KTO_PKCS11_ExportPubKey(ctx_.get(), 0, pub1, &mod, &modLen, &exp, &expLen, &bits, nullptr, nullptr), 0);
  EXPECT_EQ(modLen, 256);
  EXPECT_EQ(bits, 2048);
  // The exponent is 65537 in big-endian order; the explicit length 3 is needed because the literal
  // contains a zero byte.
  EXPECT_EQ(S(exp, expLen), std::string("\x01\x00\x01", 3));
  KTO_PKCS11_Free(mod);
  KTO_PKCS11_Free(exp);
  // Session objects vanish when the session ends, so pairs that the tool still lists afterwards
  // were really stored on the token.
  KTO_PKCS11_Finalize(ctx_.get());

  std::string listing;
  ASSERT_EQ(Peer(Tool({"--list-objects", "--type", "pubkey"}), &listing), 0);
  std::string privs;
  ASSERT_EQ(Peer(Tool({"--list-objects", "--type", "privkey"}), &privs), 0);
  listing += privs;
  // Each object: its label, the ID as hex of the ASCII identifier, and its usage.
  auto hexOf = [](const std::string& s) {
    std::string h;
    // Unsigned, so that a byte from 0x80 up is not sign-extended by the format; 'a' becomes "61".
    for (unsigned char c : s) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  // Finds an object's text by kind and ID: from the ID line it goes back to the nearest "Object;"
  // and returns everything up to the next one. The result is empty if nothing matches, which fails
  // the label check.
  auto block = [&](const std::string& kind, const std::string& id) {
    size_t at = listing.find("ID:         " + hexOf(id));
    while (at != std::string::npos) {
      size_t start = listing.rfind("Object;", at);
      // The kind stands at the start of the header line. On the very first line rfind gives npos,
      // and npos + 1 wraps to 0, the right start.
      if (start != std::string::npos && listing.compare(listing.rfind('\n', start) + 1, kind.size(), kind) == 0) {
        size_t end = listing.find("Object;", at);
        return listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
      }
      // Both halves of a pair carry the same ID, so a hit of the wrong kind only means searching
      // on.
      at = listing.find("ID:         " + hexOf(id), at + 1);
    }
    return std::string();
  };
  std::string p1 = block("Public Key", id1Text), k1 = block("Private Key", id1Text), p2 = block("Public Key", kmText),
              k2 = block("Private Key", kmText);
  for (const std::string* b : {&p1, &k1, &p2, &k2}) EXPECT_NE(b->find("label:      Brenmoor GenKey"), std::string::npos) << *b;
  // The newline is part of the match, so an additional usage on the line would fail the test.
  EXPECT_NE(p1.find("Usage:      verify\n"), std::string::npos) << p1;
  EXPECT_NE(k1.find("Usage:      sign\n"), std::string::npos) << k1;
  EXPECT_NE(p2.find("Usage:      encrypt, wrap\n"), std::string::npos) << p2;
  EXPECT_NE(k2.find("Usage:      decrypt, unwrap\n"), std::string::npos) << k2;
}

TEST_F(Pkcs11SoftHsm, RandomObjectsAndRandomNumbers) {
  OpenAndLogin();
  const std::string id("\x01\xab", 2), value = "vid random";
  ASSERT_EQ(KTO_PKCS11_PutRandom(ctx_.get(), U(id), 2, U(value), int(value.size())), 0) << ctx_->nLastError;
  unsigned char* out = nullptr;
  int len = 0;
  ASSERT_EQ(KTO_PKCS11_GetRandom(ctx_.get(), U(id), 2, &out, &len), 0);
  EXPECT_EQ(S(out, len), value);
  KTO_PKCS11_Free(out);
  std::string listing;
  ASSERT_EQ(Peer(Tool({"--list-objects", "--type", "data"}), &listing), 0);
  // The ID bytes 01 ab are written as lowercase hex in the object's text.
  EXPECT_NE(listing.find("R4VID=01ab"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Brenmoor PKI Application"), std::string::npos) << listing;
  ASSERT_EQ(KTO_PKCS11_DelRandom(ctx_.get(), U(id), 2), 0);
  EXPECT_EQ(KTO_PKCS11_GetRandom(ctx_.get(), U(id), 2, &out, &len), -1);
  // 1101 is what GetRandom leaves when no object has this ID; the deletion test relies on it too.
  EXPECT_EQ(ctx_->nLastError, 1101);

  unsigned char* rnd = nullptr;
  ASSERT_EQ(KTO_PKCS11_GenRandom(ctx_.get(), &rnd, 32), 0);
  // Shows only that the buffer was filled; 32 zero bytes by chance are practically impossible.
  EXPECT_NE(std::string(reinterpret_cast<char*>(rnd), 32), std::string(32, '\0'));
  KTO_PKCS11_Free(rnd);
}

TEST_F(Pkcs11SoftHsm, DeletesFollowTheSubjectRule) {
  OpenAndLogin();
  // Give the signing keys the subject of their certificate.
  CK_FUNCTION_LIST* f = ctx_->pFunctionList;
  std::string der = ReadFile(g_pki->Path("s.der"));
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, U(der), int(der.size()), 1, info.get()), 0);
  KTO_BIN in{uint32_t(der.size()), reinterpret_cast<unsigned char*>(der.data())};
  void* pdu = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE), 0);
  KTO_Name* subject = static_cast<KTO_Certificate*>(pdu)->subject;
  // Both halves need the subject, since DeleteKey goes by it. It is set through the module's
  // function table, and the value points into the PDU, which is therefore freed after the loop.
  for (bool priv : {true, false}) {
    CK_ATTRIBUTE a{CKA_SUBJECT, subject->der.data, subject->der.length};
    ASSERT_EQ(f->C_SetAttributeValue(ctx_->hSession, Key(priv, "\x01"), &a, 1), CKR_OK);
  }
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);

  // Another subject is no error: the call returns 0 and deletes nothing, so the return code does
  // not tell whether a key went away.
  EXPECT_EQ(KTO_PKCS11_DeleteKey(ctx_.get(), 0, U(std::string("\x01")), 1, "cn=Somebody Else,o=Test,c=KR"), 0);
  EXPECT_NE(Key(true, "\x01"), 0u);
  EXPECT_NE(Key(false, "\x01"), 0u);
  EXPECT_EQ(KTO_PKCS11_DeleteKey(ctx_.get(), 0, U(std::string("\x01")), 1, info->subjectDN), 0);
  EXPECT_EQ(Key(true, "\x01"), 0u);
  EXPECT_EQ(Key(false, "\x01"), 0u);

  // Stored under the ID of the first certificate, so that DeleteCertKey has a random value to
  // remove along with it.
  ASSERT_EQ(KTO_PKCS11_PutRandom(ctx_.get(), U(std::string("\x01")), 1, U(std::string("r")), 1), 0);
  // Takes two IDs in one call: certificates 01 and 02, the key 02 and the random value under 01
  // must all be gone; key 01 was deleted above.
  ASSERT_EQ(KTO_PKCS11_DeleteCertKey(ctx_.get(), 0, U(std::string("\x01")), 1, U(std::string("\x02")), 1), 0);
  EXPECT_EQ(CertIds(0), (std::set<std::string>{"03", "04"}));
  EXPECT_EQ(Key(true, "\x02"), 0u);
  unsigned char* out = nullptr;
  int len = 0;
  EXPECT_EQ(KTO_PKCS11_GetRandom(ctx_.get(), U(std::string("\x01")), 1, &out, &len), -1);
  EXPECT_EQ(ctx_->nLastError, 1101);
}

TEST_F(Pkcs11SoftHsm, SerialOfTheToken) {
  auto ctx = p11test::ContextFor(kModule);
  unsigned char* serial = nullptr;
  int len = 0;
  // GetSerial works on a context that has not been initialized.
  ASSERT_EQ(KTO_PKCS11_GetSerial(ctx.get(), &serial, &len), 0) << ctx->nLastError;
  ASSERT_EQ(len, 8);
  std::string s = S(serial, len);
  KTO_PKCS11_Free(serial);
  std::string slots;
  ASSERT_EQ(Peer({"pkcs11-tool", "--module", kSoftHsm, "--list-token-slots"}, &slots), 0);
  // Nothing is matched after s, so this compares the first eight characters of the serial that the
  // tool prints.
  EXPECT_NE(slots.find("serial num         : " + s), std::string::npos) << s << "\n" << slots;
  // Initialize must still succeed on the same context after GetSerial has used it.
  ASSERT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0) << ctx->nLastError;
  KTO_PKCS11_Finalize(ctx.get());
}

}  // namespace
