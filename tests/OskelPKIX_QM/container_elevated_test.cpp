// The container's elevated route: a Windows 7 process at medium integrity may
// not write under Program Files, so the container goes through the broker.
#include <plat/com.h>
#include <plat/machine.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include "cms_support.h"
#include "installer.h"

namespace {

using namespace cms_test;

constexpr char kTarget[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\Signed\\doc.p7s";

class ElevatedContainer : public ::testing::Test {
 protected:
  void Start(const std::string& elevation) {
    nimbra::test::MachineSpec spec;
    spec.os = nimbra::test::MachineSpec::Os::Win7;
    spec.integrity = plat::kIntegrityMedium;
    spec.elevation = elevation;
    machine = std::make_unique<nimbra::test::ScratchMachine>(spec);
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    machine->PutFile("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\Signed\\readme.txt", "x");
    machine->PutFile("C:\\work\\doc.bin", plain);
  }
  std::string Read(const std::string& winpath) { return ReadHost(machine->Host(winpath)); }

  std::string plain = std::string(20000, 'p') + "end";
  std::unique_ptr<nimbra::test::ScratchMachine> machine;
  KTO_CMS_CTX ctx{};
};

TEST_F(ElevatedContainer, WritesThroughTheBrokerWhereThisProcessMayNot) {
  Start("grant");
  ASSERT_EQ(CheckVista(1), 1);
  // The process itself is refused there.
  int fd = KTO_File_Create(kTarget);
  EXPECT_LT(fd, 0);
  if (fd >= 0) KTO_File_Close(fd);

  std::vector<int64_t> done;
  ctx.userData = &done;
  ctx.progress = [](void* user, const char*, int64_t, int64_t d, int) {
    static_cast<std::vector<int64_t>*>(user)->push_back(d);
    return 0;
  };
  Buf cms(std::string("\x30\x03\x02\x01\x05", 5));
  ASSERT_EQ(KTO_CMS_SaveData(&ctx, kTarget, "C:\\work\\doc.bin", cms.get(), nullptr, nullptr, 0, 0x110), 0);
  std::string written = Read(kTarget);
  ASSERT_GT(written.size(), plain.size());
  EXPECT_EQ(written.substr(0, 5), cms.str());
  EXPECT_EQ(written.substr(written.size() - plain.size()), plain);
  EXPECT_EQ(done, (std::vector<int64_t>{0, 8192, 16384, 20003, -1}));
  // The call's own connection is closed again.
  EXPECT_EQ(GetpIUAC(), nullptr);

  // Decrypting into the protected folder takes the same route.
  std::string key(16, 'k'), iv(16, 'i');
  Buf k(key), v(iv);
  ASSERT_EQ(KTO_CMS_SaveData(&ctx, "C:\\work\\enc.p7", "C:\\work\\doc.bin", cms.get(), k.get(), v.get(), 8, 0x140), 0);
  ASSERT_EQ(KTO_CMS_SaveData(&ctx, "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\Signed\\doc.bin", "C:\\work\\enc.p7", nullptr,
                             k.get(), v.get(), 8, 0x400),
            0);
  EXPECT_EQ(Read("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\Signed\\doc.bin"), plain);
}

TEST_F(ElevatedContainer, RefusedElevationWritesNothing) {
  Start("refuse");
  Buf cms(std::string("\x30\x03\x02\x01\x05", 5));
  EXPECT_EQ(KTO_CMS_SaveData(&ctx, kTarget, "C:\\work\\doc.bin", cms.get(), nullptr, nullptr, 0, 0x110), -1);
  EXPECT_FALSE(std::filesystem::exists(machine->Host(kTarget)));
}

}  // namespace
