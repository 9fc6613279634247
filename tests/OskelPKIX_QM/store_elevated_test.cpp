// The store's elevated route: on Windows 7 at medium integrity the two
// certificate writes go through the real broker, which confines every path.
#include <plat/com.h>
#include <plat/machine.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include "chain_support.h"
#include "name_swapper.h"
#include "installer.h"

namespace {

using namespace chain_test;

constexpr char kBase[] = "C:\\Program Files\\Brenmoor\\CertStorage";
constexpr char kLeafFolder[] = "e24265f34b5f1bd5db36888e84194a746407bb56";  // cn=Leaf,o=Test,c=KR
constexpr char kLeafDn[] = "cn=Leaf,o=Test,c=KR";

class ElevatedStore : public ::testing::Test {
 protected:
  void Start(const std::string& elevation) {
    ASSERT_TRUE(fs::exists(GetChains().dir / "done"));
    nimbra::test::MachineSpec spec;
    spec.os = nimbra::test::MachineSpec::Os::Win7;
    spec.integrity = plat::kIntegrityMedium;
    spec.elevation = elevation;
    machine = std::make_unique<nimbra::test::ScratchMachine>(spec);
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    fs::create_directories(machine->Host("C:\\Program Files\\Brenmoor"));
  }
  std::string Serial(const KTO_Certificate* c) {
    char* t = nullptr;
    KTO_HugeToHex(&t, &c->serialNumber);
    std::string s = t;
    KTO_MemFree(t);
    return s;
  }
  std::unique_ptr<nimbra::test::ScratchMachine> machine;
};

TEST_F(ElevatedStore, CertificateWritesGoThroughTheBroker) {
  Start("grant");
  ASSERT_EQ(CheckVista(1), 1);
  Decoded leaf(GetChains().Der("leaf")), root(GetChains().Der("root"));
  ASSERT_EQ(KTO_PutCertificateToStorage(kBase, 4, leaf.cert), 0);
  EXPECT_EQ(ReadHost(machine->Host(std::string(kBase) + "\\user\\" + kLeafFolder + "\\cert.der")),
            GetChains().Der("leaf"));
  EXPECT_EQ(GetpIUAC(), nullptr);  // the call's own connection is closed again

  ASSERT_EQ(KTO_PutCertificateToStorageEx(kBase, 1, root.cert), 0);
  Buf back;
  std::string rootDn = SubjectText(root.cert), serial = Serial(root.cert);
  EXPECT_EQ(KTO_GetCertificateFromStorageEx(kBase, 1, rootDn.c_str(), serial.c_str(), back.get()), 0);
  EXPECT_EQ(back.str(), GetChains().Der("root"));

  // Deleting is the broker's too (this process may not).
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_EQ(KTO_DeleteCertificateFromStorageEx4Vista(kBase, 1, rootDn.c_str(), serial.c_str()), 0);
  qvUACUnInitialize();
  Buf gone;
  EXPECT_NE(KTO_GetCertificateFromStorageEx(kBase, 1, rootDn.c_str(), serial.c_str(), gone.get()), 0);
}

TEST_F(ElevatedStore, StoreObjectsAreAddedByTheBrokerAndNeverThroughALink) {
  Start("grant");
  Decoded root(GetChains().Der("root"));
  Buf der(GetChains().Der("root"));
  std::string rootDn = SubjectText(root.cert), serial = Serial(root.cert);
  ASSERT_EQ(qvUACInitialize(), 0);
  ASSERT_EQ(ZRQV_Store_AddObject4Vista(kBase, nullptr, 5, rootDn.c_str(), der.get(), serial.c_str()), 0);
  Buf back;
  EXPECT_EQ(KTO_GetCertificateFromStorageEx(kBase, 1, rootDn.c_str(), serial.c_str(), back.get()), 0);
  EXPECT_EQ(back.str(), GetChains().Der("root"));
  // A base outside the broker's roots, a serial that names a path, bytes that are no certificate.
  EXPECT_EQ(ZRQV_Store_AddObject4Vista("C:\\Windows\\System32", nullptr, 5, rootDn.c_str(), der.get(), nullptr), -1);
  EXPECT_EQ(ZRQV_Store_AddObject4Vista(kBase, nullptr, 5, rootDn.c_str(), der.get(), "..\\x"), 43001);
  Buf junk(std::string("junk"));
  EXPECT_NE(ZRQV_Store_AddObject4Vista(kBase, nullptr, 3, "cn=x", junk.get(), nullptr), 0);
  EXPECT_EQ(ZRQV_Store_AddObject4Vista(kBase, nullptr, 6, rootDn.c_str(), der.get(), nullptr), 43001);
  // The CA folder is a link out of the store: refused, nothing written behind it.
  nimbra::test::TempDir outside;
  fs::create_symlink(outside.path(), machine->Host(std::string(kBase) + "\\ca"));
  EXPECT_EQ(ZRQV_Store_AddObject4Vista(kBase, nullptr, 3, rootDn.c_str(), der.get(), nullptr), -1);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  qvUACUnInitialize();
}

TEST_F(ElevatedStore, WithoutTheBrokerNothingIsWritten) {
  Start("refuse");
  Decoded leaf(GetChains().Der("leaf"));
  EXPECT_EQ(KTO_PutCertificateToStorage(kBase, 4, leaf.cert), -1);
  EXPECT_FALSE(fs::exists(machine->Host(std::string(kBase) + "\\user")));
}

TEST_F(ElevatedStore, TheBrokerRefusesPathsOutsideItsRootsAndForeignNames) {
  Start("grant");
  Decoded leaf(GetChains().Der("leaf"));
  Buf der(GetChains().Der("leaf"));
  ASSERT_EQ(qvUACInitialize(), 0);
  // A base outside the broker's roots, and one that climbs out of them.
  EXPECT_EQ(KTO_PutCertificateToStorage4Vista("C:\\Windows\\System32", kLeafDn, 4, der.get()), -1);
  EXPECT_EQ(KTO_PutCertificateToStorage4Vista("C:\\Program Files\\Brenmoor\\..\\..\\Windows", kLeafDn, 4, der.get()),
            -1);
  // A DN text that is not the certificate's own would pick the folder.
  EXPECT_EQ(KTO_PutCertificateToStorage4Vista(kBase, "cn=Someone Else", 4, der.get()), -1);
  // A serial that is not the certificate's, or one that climbs.
  EXPECT_EQ(KTO_PutCertificateToStorageEx4Vista(kBase, kLeafDn, 1, "..\\..\\x", der.get()), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorageEx4Vista(kBase, 4, kLeafDn, "..\\..\\..\\x"), -1);
  EXPECT_EQ(KTO_DeleteCertificateFromStorageEx4Vista("C:\\Windows", 4, kLeafDn, "01"), -1);
  qvUACUnInitialize();
  EXPECT_FALSE(fs::exists(machine->Host("C:\\Windows\\System32\\user")));
  EXPECT_FALSE(fs::exists(machine->Host(std::string(kBase) + "\\user")));
}

// A caller exchanging the certificate's folder with a link into System32 while
// the broker writes it: no certificate file appears there.
TEST_F(ElevatedStore, AFolderSwappedForALinkDuringAWriteLeavesSystem32Alone) {
  Start("grant");
  constexpr char kWritable[] = "C:\\Users\\user\\AppData\\LocalLow\\NPKI";
  constexpr int kCalls = 2000;
  Buf der(GetChains().Der("leaf"));
  fs::path system32 = machine->Host("C:\\Windows\\System32");
  nimbra::test::Victims victims(system32, {{"kernel.dll", "system"}});
  fs::path folder = machine->Host(std::string(kWritable) + "\\user\\" + kLeafFolder);
  fs::path link = folder.parent_path() / "link";
  ASSERT_EQ(qvUACInitialize(), 0);
  ASSERT_EQ(KTO_PutCertificateToStorage4Vista(kWritable, kLeafDn, 4, der.get()), 0);
  EXPECT_EQ(ReadHost(folder / "cert.der"), GetChains().Der("leaf"));
  fs::create_symlink(system32, link);
  int through = 0;
  {
    nimbra::test::NameSwapper swapper(folder, link);
    through = victims.Count(kCalls, [&] { KTO_PutCertificateToStorage4Vista(kWritable, kLeafDn, 4, der.get()); });
  }
  if (fs::is_symlink(folder)) {
    ASSERT_TRUE(nimbra::test::NameSwapper::Exchange(folder, link));
  }
  fs::remove_all(folder);
  fs::create_symlink(system32, folder);
  EXPECT_EQ(KTO_PutCertificateToStorage4Vista(kWritable, kLeafDn, 4, der.get()), -1) << "a link left in place";
  qvUACUnInitialize();
  EXPECT_EQ(through, 0) << "writes that reached System32 out of " << kCalls;
  EXPECT_TRUE(victims.Intact());
}

}  // namespace
