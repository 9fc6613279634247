// File jobs whose output folder only the elevated broker may write (Windows 7,
// medium integrity, the real broker): the broker holds the job's fresh file and
// moves it over the target, so a job that fails midway leaves an earlier file
// whole. A file-size limit stands in for a full disk: the broker, started by
// the job, inherits it.
#include <plat/com.h>
#include <plat/fs.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include <cstring>

#include "file_ops_fixture.h"
#include "write_fault.h"
#include "installer.h"

namespace {

using fileops::Signer;

constexpr char kBrokerOnly[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\Signed";

class BrokerFileJobs : public fileops::FileOps {
 protected:
  BrokerFileJobs() {
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    MakeDir(kBrokerOnly);
    Write("C:\\work\\big.doc", std::string(40000, 'b'));
    std::strcpy(saveDir_, kBrokerOnly);
    s_.saveDir = saveDir_;
    s_.envOption = 0x200;
  }
  std::map<std::string, std::string> Folder() {
    return nimbra::test::TreeBytes(machine.Host(std::string(kBrokerOnly) + "\\x").parent_path());
  }
  int Envelop() {
    KTO_BIN password{2, reinterpret_cast<unsigned char*>(const_cast<char*>("pw"))};
    return Do_FileEnvelop(&s_, "C:\\work\\big.doc", out_, nullptr, &password, &code_, text_);
  }
  int Extract() {
    KTO_CMS_CTX ctx{};
    return ExtractOrgFile(&ctx, (std::string(kBrokerOnly) + "\\big.doc.sig").c_str(),
                          (std::string(kBrokerOnly) + "\\big.doc").c_str(), &code_, text_);
  }

  char saveDir_[64] = {0};
};

TEST_F(BrokerFileJobs, AJobThatFailsMidwayKeepsTheEarlierFileWholeAndLeavesNothingBeside) {
  Signer alice, bob;
  MakeSigner(alice, "alice");
  MakeSigner(bob, "bob");
  ASSERT_EQ(CheckVista(1), 1);
  char probe[MAX_PATH];
  ASSERT_EQ(GetTempFileNameA(kBrokerOnly, "t", 0, probe), 0u) << "this process may write there itself";

  ASSERT_EQ(Sign("C:\\work\\big.doc", alice), 0) << text_;
  ASSERT_EQ(Envelop(), 0) << text_;
  ASSERT_EQ(Extract(), 0) << text_;
  const auto before = Folder();
  ASSERT_EQ(before.size(), 3u);
  {
    nimbra::test::FileSizeLimit full(8192);
    EXPECT_EQ(Sign("C:\\work\\big.doc", bob), -1);
    EXPECT_EQ(Envelop(), -1);
    EXPECT_EQ(Extract(), -1);
  }
  EXPECT_EQ(Folder(), before);
  EXPECT_EQ(GetpIUAC(), nullptr);

  // Whole, the jobs replace their earlier files and leave nothing beside them.
  ASSERT_EQ(Sign("C:\\work\\big.doc", bob), 0) << text_;
  ASSERT_EQ(Envelop(), 0) << text_;
  const auto after = Folder();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after.at("big.doc.sig"), before.at("big.doc.sig"));
  EXPECT_NE(after.at("big.doc.env"), before.at("big.doc.env"));
  EXPECT_EQ(OpensslVerify(std::string(kBrokerOnly) + "\\big.doc.sig", "C:\\work\\big.doc"), "ok");
}

}  // namespace
