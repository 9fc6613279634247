// The PKCS #12 and plain PKCS #8 encoders against the openssl CLI, both ways.
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/pkcs12_encode.h>

#include <child_process.h>
#include <machine_fixture.h>
#include <test_pki.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace nt = nimbra::test;
using Bytes = std::vector<uint8_t>;

// Copies the bytes, so the result stays usable after the structure that holds the KTO_BIN is
// reset.
Bytes Of(const KTO_BIN& b) { return Bytes(b.data, b.data + b.length); }
// Lends the vector's memory without copying: v must outlive the KTO_BIN and must not be resized
// meanwhile. The const_cast is there because the data field is not const.
KTO_BIN BinOf(const Bytes& v) { return KTO_BIN{static_cast<uint32_t>(v.size()), const_cast<uint8_t*>(v.data())}; }
KTO_BIN BinOf(const std::string& s) {
  return KTO_BIN{static_cast<uint32_t>(s.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()))};
}
// The stream is a temporary, closed at the end of the statement, so the file is complete before an
// openssl process opens it.
void Write(const std::filesystem::path& p, const Bytes& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// The CA and both certificates are made once and shared by the tests of the suite, which only read
// them. Files the tests write all land in the same directory, so two uses of one name overwrite
// each other.
class Pkcs12EncodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new nt::TempDir;
    ca_ = new nt::TestCa(tmp_->path() / "ca", "/C=KR/O=Nowhere/CN=Nowhere CA");
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    sign_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=holder"));
    // The second pair differs from the first in subject and key usage, which gives the two-pair
    // file a second certificate and key to be matched.
    km_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=holder km", {.keyUsage = "keyEncipherment"}));
    ASSERT_FALSE(sign_->der.empty() || km_->der.empty()) << ca_->error();
  }
  // Deletes in reverse order of creation. A pointer that setup never reached is still null, and
  // deleting null does nothing.
  static void TearDownTestSuite() {
    delete km_;
    delete sign_;
    delete ca_;
    delete tmp_;
  }
  static std::string Path(const std::string& name) { return (tmp_->path() / name).string(); }
  // A failing command is recorded but does not stop the test; the caller gets whatever output
  // there was. args[1] is the openssl subcommand, which tells in the message which step failed.
  static std::string Run(const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(nt::RunProgram(args, &out), 0) << args[1];
    return out;
  }
  // The unencrypted PrivateKeyInfo openssl writes for a PEM key.
  static Bytes PlainKey(const nt::IssuedCert& pair) {
    // The output is named after the PEM key file, so asking again for the same pair just rewrites
    // the same file.
    const std::string out = Path(pair.key_pem.filename().string() + ".p8");
    Run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", pair.key_pem.string(), "-outform", "DER", "-out", out});
    return nt::ReadBytes(out);
  }
  // The result is a PEM public key, the form that "openssl pkey -pubout" also prints, so the two
  // texts can be compared directly.
  static std::string PublicKeyOfCert(const nt::IssuedCert& pair) {
    return Run({"openssl", "x509", "-in", pair.cert_pem.string(), "-noout", "-pubkey"});
  }
  static inline nt::TempDir* tmp_ = nullptr;
  static inline nt::TestCa* ca_ = nullptr;
  static inline nt::IssuedCert* sign_ = nullptr;
  static inline nt::IssuedCert* km_ = nullptr;
};

TEST_F(Pkcs12EncodeTest, PlainKeyIsWhatOpensslWritesAndKeepsTheRandomNum) {
  // A round trip: decoding openssl's bytes and encoding the result must reproduce them exactly,
  // which would reveal a lost field or a different length form.
  const Bytes theirs = PlainKey(*sign_);
  ASSERT_FALSE(theirs.empty());
  KTO_BIN in = BinOf(theirs);
  KTO_ENC_PRIVKEY_INFO info{};
  ASSERT_EQ(KTO_PKCS8_DecodePrivKeyInfo(&info, &in), 0);
  tarvok::OwnedBin ours;
  ASSERT_EQ(KTO_PKCS8_EncodePrivKeyInfo(ours.get(), &info), 0);
  EXPECT_EQ(Bytes(ours.view().begin(), ours.view().end()), theirs);

  // With the identity-check random: openssl still reads the key, and our
  // reader gives the random back.
  const Bytes random(20, 0x5a);
  KTO_BIN r = BinOf(random);
  // r lives on this stack frame and is only lent to info for the next encoding.
  info.vidRandom = &r;
  tarvok::OwnedBin withRandom;
  ASSERT_EQ(KTO_PKCS8_EncodePrivKeyInfo(withRandom.get(), &info), 0);
  // Takes the borrowed pointer back before the reset, so that the reset cannot act on memory that
  // info does not own.
  info.vidRandom = nullptr;
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  Write(Path("random.p8"), Bytes(withRandom.view().begin(), withRandom.view().end()));
  EXPECT_NE(Run({"openssl", "pkey", "-inform", "DER", "-in", Path("random.p8"), "-pubout"}), "");
  // Finding the dotted identifier shows that the random was written as an attribute of the key.
  // asn1parse prints this form for identifiers it has no name for.
  EXPECT_NE(Run({"openssl", "asn1parse", "-inform", "DER", "-in", Path("random.p8")}).find("1.2.410.200004.10.1.1.3"),
            std::string::npos);
  KTO_ENC_PRIVKEY_INFO back{};
  ASSERT_EQ(KTO_PKCS8_DecodePrivKeyInfo(&back, withRandom.get()), 0);
  ASSERT_NE(back.vidRandom, nullptr);
  EXPECT_EQ(Of(*back.vidRandom), random);
  KTO_PKCS8_ResetEncPrivKeyInfo(&back);
}

TEST_F(Pkcs12EncodeTest, PlainKeyRefusesWhatItCannotEncode) {
  // A small well-formed INTEGER, 5. It gives the second case a key that is present, so that only
  // the unknown kind 99 is left to refuse.
  const Bytes key{0x02, 0x01, 0x05};
  KTO_BIN k = BinOf(key);
  const struct {
    int kind;
    KTO_BIN* key;
    int expected;
  } cases[] = {{KTO_KEY_RSA, nullptr, KTO_PKCS8_ERR_KEY}, {99, &k, KTO_PKCS8_ERR_KEY_ALG}};
  for (const auto& c : cases) {
    KTO_ENC_PRIVKEY_INFO info{};
    info.keyKind = c.kind;
    info.privateKey = c.key;
    tarvok::OwnedBin out;
    EXPECT_EQ(KTO_PKCS8_EncodePrivKeyInfo(out.get(), &info), c.expected);
    // A refusal must also leave the output empty, not half written.
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(KTO_PKCS8_EncodePrivKeyInfo(nullptr, nullptr), KTO_PKCS8_ERR_ARGUMENT);
}

// One and two pairs: openssl opens the file without -legacy under its default
// algorithms, hands out the same certificates and keys (by public key), and
// our reader pairs them again.
TEST_F(Pkcs12EncodeTest, FileOpensInOpensslAndInOurReader) {
  const std::string password = "export pw 1!";
  const Bytes signKey = PlainKey(*sign_), kmKey = PlainKey(*km_);
  for (int pairs : {1, 2}) {
    SCOPED_TRACE(pairs);
    // The chain is built from its tail, because first needs the address of second. With one pair,
    // second is built but not linked. The bags borrow signKey, kmKey and the certificates, all of
    // which outlive the loop.
    KTO_PKCS12_BAG second{BinOf(kmKey), BinOf(km_->der), nullptr};
    KTO_PKCS12_BAG first{BinOf(signKey), BinOf(sign_->der), pairs == 2 ? &second : nullptr};
    KTO_BIN pw = BinOf(password);
    tarvok::OwnedBin pfx;
    ASSERT_EQ(KTO_PKCS12_EncodePFXEx(pfx.get(), KTO_PKCS12_PROTECT_PBES2_AES256, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &pw, &first),
              0);
    const std::string file = Path("out" + std::to_string(pairs) + ".pfx");
    Write(file, Bytes(pfx.view().begin(), pfx.view().end()));

    std::string info;
    ASSERT_EQ(nt::RunProgram({"openssl", "pkcs12", "-info", "-noout", "-in", file, "-passin", "pass:" + password},
                             &info),
              0);
    EXPECT_EQ(nt::RunProgram({"openssl", "pkcs12", "-noout", "-in", file, "-passin", "pass:" + password}), 0);
    // The counterpart of the two successes above: without it, a file whose password is not checked
    // at all would pass.
    EXPECT_NE(nt::RunProgram({"openssl", "pkcs12", "-noout", "-in", file, "-passin", "pass:wrong"}), 0);

    const std::string certs = Run({"openssl", "pkcs12", "-in", file, "-passin", "pass:" + password, "-nokeys"});
    // The first 200 characters of each PEM text serve as its mark. The second certificate must be
    // found exactly when it was put in, so with one pair its presence is an error too.
    EXPECT_NE(certs.find(sign_->pem.substr(0, 200)), std::string::npos);
    EXPECT_EQ(certs.find(km_->pem.substr(0, 200)) != std::string::npos, pairs == 2);
    // -nodes writes the keys unencrypted, so the pkey command that reads them next needs no
    // password.
    Run({"openssl", "pkcs12", "-in", file, "-passin", "pass:" + password, "-nocerts", "-nodes", "-out",
         Path("keys.pem")});
    const std::string pub = Run({"openssl", "pkey", "-in", Path("keys.pem"), "-pubout"});
    EXPECT_EQ(pub, PublicKeyOfCert(*sign_));  // pkey reads the first key

    // openssl's view above covers only the first key; here both keys and certificates are compared
    // byte for byte, and in the order in which the chain was given.
    KTO_PKCS12_BAG chain{};
    ASSERT_EQ(KTO_PKCS12_DecodePFXEx(&chain, pfx.get(), &pw, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Of(chain.certificate), sign_->der);
    EXPECT_EQ(Of(chain.privateKey), signKey);
    // Fails both when the second pair is lost and when a one-pair file yields more than one.
    ASSERT_EQ(chain.next != nullptr, pairs == 2);
    if (chain.next) {
      EXPECT_EQ(Of(chain.next->certificate), km_->der);
      EXPECT_EQ(Of(chain.next->privateKey), kmKey);
    }
    KTO_PKCS12_ResetParam(&chain);
  }
}

TEST_F(Pkcs12EncodeTest, FileShowsTheRecordedProtection) {
  const Bytes key = PlainKey(*sign_);
  KTO_PKCS12_BAG only{BinOf(key), BinOf(sign_->der), nullptr};
  const std::string pwText = "pw";  // outlives the KTO_BIN that points into it
  KTO_BIN pw = BinOf(pwText);
  tarvok::OwnedBin pfx;
  ASSERT_EQ(KTO_PKCS12_EncodePFXEx(pfx.get(), 6, nullptr, nullptr, nullptr, nullptr, nullptr, &pw, &only), 0);
  Write(Path("prot.pfx"), Bytes(pfx.view().begin(), pfx.view().end()));
  nt::ChildOptions o;
  o.args = {"openssl", "pkcs12", "-info", "-noout", "-in", Path("prot.pfx"), "-passin", "pass:pw"};
  // openssl prints the -info lines on stderr, so that stream goes to a file, which is read only
  // after Wait has returned.
  o.stderr_file = Path("info.txt");
  nt::ChildProcess p(o);
  ASSERT_EQ(p.Wait(), 0);
  std::ifstream in(o.stderr_file);
  // The empty braces become a default iterator, which marks the end of the stream, so the whole
  // file is read.
  const std::string info((std::istreambuf_iterator<char>(in)), {});
  // The MAC over the file and the encryption of its contents have separate parameters, so each is
  // checked on its own line of the output.
  EXPECT_NE(info.find("MAC: sha256, Iteration 2048"), std::string::npos) << info;
  EXPECT_NE(info.find("PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"), std::string::npos) << info;
}

TEST_F(Pkcs12EncodeTest, RefusesBadInputAndWritesNothing) {
  const Bytes key = PlainKey(*sign_);
  // A SEQUENCE holding INTEGER 0: well-formed DER, but neither a certificate nor a private key, so
  // a check of the outer encoding alone would let it through.
  const Bytes junk{0x30, 0x03, 0x02, 0x01, 0x00};
  const std::string pwText = "pw";  // outlives the KTO_BIN that points into it
  KTO_BIN pw = BinOf(pwText);
  // Each row spoils one thing and keeps the rest good, so the expected code tells which check
  // refused it.
  const struct {
    const char* name;
    KTO_PKCS12_BAG chain;
    int protection;
    int expected;
  } cases[] = {
      {"other protection", {BinOf(key), BinOf(sign_->der), nullptr}, 4, KTO_PKCS12_ERR_ALGORITHM},
      {"no certificate", {BinOf(key), KTO_BIN{}, nullptr}, 6, KTO_PKCS12_ERR_NO_PAIR},
      {"bad certificate", {BinOf(key), BinOf(junk), nullptr}, 6, KTO_PKCS12_ERR_CONTENT},
      {"bad key", {BinOf(junk), BinOf(sign_->der), nullptr}, 6, KTO_PKCS12_ERR_CONTENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvok::OwnedBin out;
    EXPECT_EQ(KTO_PKCS12_EncodePFXEx(out.get(), c.protection, nullptr, nullptr, nullptr, nullptr, nullptr, &pw,
                                     &c.chain),
              c.expected);
    EXPECT_TRUE(out.empty());
  }
  KTO_BIN empty{};
  tarvok::OwnedBin out;
  // The chain of row 0 is good; that row failed for its protection value 4. With 6 passed here,
  // the empty password is the only thing left to refuse.
  EXPECT_EQ(KTO_PKCS12_EncodePFXEx(out.get(), 6, nullptr, nullptr, nullptr, nullptr, nullptr, &empty, &cases[0].chain),
            KTO_PKCS12_ERR_ARGUMENT);
}

}  // namespace
