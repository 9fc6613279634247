// The chain carried in signed files: the signer's issuing CA and its root come
// from the product's store; a CA the store lacks is asked of the directory,
// and a signer with no directory to ask fails with the reason, nothing set.
#include "trust_fixture.h"
#include "file_jobs/file_sign.h"

namespace {

using trusttest::SubCa;

std::string Bytes(const KTO_BIN* b) { return b ? std::string(reinterpret_cast<char*>(b->data), b->length) : ""; }
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class CertSet : public ::testing::Test {
 protected:
  CertSet()
      : machine_(trusttest::HighMachine()),
        root_(tmp_.path() / "root", "/C=KR/O=Nimbra Test/CN=Test Root"),
        sub_(tmp_.path() / "sub", root_, "/C=KR/O=Nimbra Test/CN=Test Issuing CA") {
    trusttest::MakeStorage(machine_);
    leaf_ = sub_.ca.Issue("/C=KR/O=Nimbra Test/CN=alice");
    EXPECT_FALSE(leaf_.der.empty()) << sub_.ca.error();
    KTO_BIN_Set(&cert_, leaf_.der.data(), static_cast<uint32_t>(leaf_.der.size()));
  }
  ~CertSet() override {
    KTO_BIN_Reset(&cert_);
    for (KTO_BIN* b : {ca_, root_out_, crl_, arl_})
      if (b) KTO_BIN_Free(b);
  }
  int Run(int option) {
    code_ = 0;
    text_[0] = 0;
    return util::_do_set_certset(&ca_, &root_out_, &crl_, &arl_, option, &cert_, &code_, text_);
  }
  nimbra::test::TempDir tmp_;
  nimbra::test::ScratchMachine machine_;
  nimbra::test::TestCa root_;
  SubCa sub_;
  nimbra::test::IssuedCert leaf_;
  KTO_BIN cert_{};
  KTO_BIN *ca_ = nullptr, *root_out_ = nullptr, *crl_ = nullptr, *arl_ = nullptr;
  int code_ = 0;
  char text_[1024] = {0};
};

TEST_F(CertSet, TheStoreGivesTheIssuingCaAndItsRoot) {
  ASSERT_EQ(trusttest::PutToStorage(2, sub_.cert.der), 0);
  ASSERT_EQ(trusttest::PutToStorage(1, root_.cert().der), 0);
  ASSERT_EQ(Run(0x1), 0) << code_ << " " << text_;
  EXPECT_EQ(Bytes(ca_), Bytes(sub_.cert.der));
  EXPECT_EQ(Bytes(root_out_), Bytes(root_.cert().der));
  EXPECT_EQ(crl_, nullptr);
  EXPECT_EQ(arl_, nullptr);
}

TEST_F(CertSet, ACaMissingFromTheStoreWithNoDirectoryFails) {
  ASSERT_EQ(trusttest::PutToStorage(1, root_.cert().der), 0);
  EXPECT_EQ(Run(0x1), -1);
  EXPECT_NE(code_, 0);
  EXPECT_NE(text_[0], 0);
  EXPECT_EQ(ca_, nullptr);
  EXPECT_EQ(root_out_, nullptr);
}

}  // namespace
