// The late-bound dialog calls: absent, only on disk, loaded by the host,
// export missing; and the arguments the forwarders insert.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/module.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "neighbours/dialogs.h"
#include "util_fixture.h"

namespace {

using namespace util;
using utiltest::OnMachine;

// One row of the table that the tests loop over. The fallback is the answer expected when the
// library or its export is absent: 0 for the password and drive calls, -1 for the others. The call
// closes over its arguments, so functions with very different signatures run through one loop.
struct Forwarder {
  const char* export_name;
  int fallback;
  std::function<int()> call;
};

// Every forwarder with plain arguments; "s" is the subject of the fetches.
std::vector<Forwarder> All() {
  // Static because the lambdas write to it after All() has returned; it is also why they can use
  // it without a capture. The calls share it, and no test reads its content.
  static char text[1024];
  return {
      {"ZRGUI_Get_PWD_Single", 0, [] { return qvUtil_Get_PWD_Single(1042, 0, 8, "", text, 256); }},
      {"ZRGUI_Select_RemovableDrv", 0,
       [] {
         // This forwarder returns a text the caller must free, not a number. It is reduced to 1
         // for a text and 0 for null, so that null lines up with the fallback of 0.
         char* d = qvUtil_Select_RemovableDrv(1042, 0, 2, "E:\\,F:\\");
         ZRQV_Free(d);
         return d ? 1 : 0;
       }},
      {"ZRGUI_Select_Cert_SignEx", -1,
       [] {
         return qvUtil_Select_Cert_SignEx(1042, 0, nullptr, "dn", "is", "sn", 1, 2, 3, 4, nullptr, nullptr, "bn",
                                          nullptr, nullptr, nullptr, nullptr, 18, nullptr, 20, nullptr, "cap",
                                          "host:443", nullptr, nullptr, nullptr, nullptr, 28, 29, 30, 31);
       }},
      {"ZRGUI_Select_Cert_SignEx4Court", -1,
       [] {
         // Here too 17 and 27 are the positions of those arguments. The call ends at 27, so
         // whatever the log shows after that number was added by the forwarder.
         return qvUtil_Select_Cert_SignEx4Court(1042, 0, nullptr, "dn", "is", "sn", 7, 0, 3, 0, nullptr, "bn", nullptr,
                                                nullptr, nullptr, nullptr, 17, nullptr, 0, nullptr, "e", "host:443",
                                                nullptr, nullptr, nullptr, nullptr, 27);
       }},
      {"ZRGUI_FileSignVerify", -1, [] { return qvUtil_FileSignVerify(nullptr, nullptr, 3, 0, nullptr, text); }},
      {"ZRGUI_FileSign_Info", -1,
       [] { return qvUtil_FileSign_Info(1042, 0, "a.txt", 4, 5, 6, "", 8, nullptr, nullptr, 1, 0, 3); }},
      {"GetCertKeyDerData_HARD", -1,
       [] {
         return qvUtil_GetCertKeyDerData_HARD("s", "i", "dn", "", nullptr, nullptr, nullptr, nullptr, nullptr, text);
       }},
      {"GetCertKeyDerData_FILE", -1,
       [] {
         return qvUtil_GetCertKeyDerData_FILE("s", "i", "dn", "", nullptr, nullptr, nullptr, nullptr, nullptr, text);
       }},
      {"GetCertKeyDerData_ICCARD", -1,
       [] { return qvUtil_GetCertKeyDerData_ICCARD("s", "i", "dn", "", nullptr, nullptr, nullptr, text); }},
      {"GetCertKeyDerData_USBToken", -1,
       [] { return qvUtil_GetCertKeyDerData_USBToken("s", "i", "dn", "", nullptr, nullptr, nullptr, text); }},
      {"GetCertKeyDerData_MobilePhone", -1,
       [] { return qvUtil_GetCertKeyDerData_MPHONE("s", "i", "dn", "", nullptr, nullptr, nullptr, text); }},
  };
}

TEST(LateBoundDialogs, WithoutTheLibraryEachGivesItsFallback) {
  OnMachine m;
  for (const auto& f : All()) EXPECT_EQ(f.call(), f.fallback) << f.export_name;
  // The log of the doubles stays empty: the fallbacks came from the forwarders themselves and not
  // from a library that happened to answer the same.
  EXPECT_EQ(m.Calls(), "");
}

TEST(LateBoundDialogs, ALibraryOnDiskAnswersEachCallAndIsFreedAfter) {
  OnMachine m;
  m.PlaceDialogs();
  // The text the drive double hands back. With it the lambda yields 1, which differs from the
  // fallback of 0 and so shows that the library answered.
  m.Script("NIMBRA_FAKE_ZRGUI_Select_RemovableDrv_OUT", "F:\\");
  // The log grows by one line per call, in table order, and is compared as a whole after the loop.
  // Moving, adding or removing a row of All() therefore means changing the expected text too.
  for (const auto& f : All()) {
    // 5 is neither of the two fallbacks, so a forwarder that missed the library cannot pass. The
    // drive row is the exception, since its lambda returns 1 or 0 whatever number is scripted.
    m.Script(std::string("NIMBRA_FAKE_") + f.export_name, "5");
    EXPECT_EQ(f.call(), f.export_name == std::string("ZRGUI_Select_RemovableDrv") ? 1 : 5) << f.export_name;
    // Checked inside the loop, because a module left loaded by one call would otherwise serve the
    // next one and hide which forwarder kept it.
    EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), 0u) << f.export_name;
  }
  // The 32-argument choice gets no text as its 29th argument, the caller's last
  // three after it; the court choice gets 0 as its 28th; the drive fetch gets
  // the store flag 2 as its fifth.
  EXPECT_EQ(m.Calls(),
            "ZRGUI_Get_PWD_Single 1042 8  256\n"
            "ZRGUI_Select_RemovableDrv 1042 0 2 E:\\,F:\\\n"
            "ZRGUI_Select_Cert_SignEx 1042 0 (null) dn is sn 1 2 3 4 0 (null) bn 0 0 0 0 18 (null) 20 0 cap "
            "host:443 0 0 (null) (null) 28 (null) 29 30 31\n"
            "ZRGUI_Select_Cert_SignEx4Court 1042 0 (null) dn is sn 7 0 3 0 (null) bn 0 0 0 0 17 (null) 0 (null) e "
            "host:443 0 0 (null) (null) 27 (null)\n"
            "ZRGUI_FileSignVerify 3 0\n"
            "ZRGUI_FileSign_Info 1042 4 5 6 8 1 0 3 a.txt\n"
            "GetCertKeyDerData_HARD s\n"
            "GetCertKeyDerData_FILE s 2\n"
            "GetCertKeyDerData_ICCARD s\n"
            "GetCertKeyDerData_USBToken s\n"
            "GetCertKeyDerData_MobilePhone s\n");
}

// A page where the kernel maps it, above 4 GiB on this ABI: the texts and
// pointers handed to the choices below all point into it, so a slot that holds
// fewer than 64 bits cuts them.
class HighPage {
 public:
  // A failed mapping is not reported here. It leaves MAP_FAILED in the base, which High() turns
  // into false, so a test has to assert High() before it takes the first slot.
  HighPage()
      : base_(static_cast<char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~HighPage() {
    if (base_ != MAP_FAILED) munmap(base_, kSize);
  }
  // The page has one owner; a copy would unmap the same address a second time.
  HighPage(const HighPage&) = delete;
  HighPage& operator=(const HighPage&) = delete;
  // Any bit left after the shift by 32 means an address of 4 GiB or more, which a 32-bit slot
  // cannot hold.
  bool High() const { return base_ != MAP_FAILED && (reinterpret_cast<uintptr_t>(base_) >> 32) != 0; }
  // A fresh 64-byte slot of the page.
  char* Slot() {
    // Slots are handed out in sequence and not given back before the page goes. 4096 / 64 makes 64
    // of them, and the test below takes 25; callers must stay within that number.
    char* p = base_ + used_;
    used_ += 64;
    return p;
  }
  // The text and its end mark must fit the 64 bytes of one slot, so at most 63 characters.
  const char* Text(const char* s) { return std::strcpy(Slot(), s); }

 private:
  static constexpr size_t kSize = 4096;
  char* base_;
  size_t used_ = 0;
};

// A pointer as the double logs it.
std::string Hex(const void* p) {
  char s[24];
  // The # flag puts 0x before a nonzero value and leaves zero as a plain 0, the form in which null
  // pointers appear in the log lines above. The longest result, 0x with 16 digits and the end
  // mark, takes 19 of the 24 bytes.
  std::snprintf(s, sizeof s, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return s;
}

TEST(LateBoundDialogs, TheCertificateChoicesHandOnTextsAndPointersWhole) {
  OnMachine m;
  m.PlaceDialogs();
  HighPage page;
  ASSERT_TRUE(page.High());
  const char* ca = page.Text("cn=ca");
  const char* subject = page.Text("cn=me");
  const char* issuer = page.Text("cn=issuer");
  const char* serials = page.Text("01,02");
  const char* banner = page.Text("banner.bmp");
  const char* xaddr = page.Text("host:443");
  // Buffers, blocks and out pointers each get a slot of their own. Their addresses all differ, so
  // two arguments swapped on the way show up in the log, as does one cut short.
  char* buffer1 = page.Slot();
  char* buffer2 = page.Slot();
  char* buffer3 = page.Slot();
  void* block1 = page.Slot();
  void* block2 = page.Slot();
  auto* out = reinterpret_cast<CertKeyDerData**>(page.Slot());
  auto* location = reinterpret_cast<int*>(page.Slot());
  auto* pkcs11 = reinterpret_cast<KTO_PKCS11_CTX*>(page.Slot());
  std::string common = std::string("1042 7 cn=ca cn=me cn=issuer 01,02 ");

  // The compiler may evaluate the inline page.Text calls in any order, so it is open which slot
  // each gets. That does no harm, because these arguments are compared by content; those compared
  // by address were fixed above. 28, 30, 31 and 32 are positions in the library's own list, where
  // the 29th is inserted.
  EXPECT_EQ(qvUtil_Select_Cert_SignEx(1042, 7, ca, subject, issuer, serials, 1, 2, 3, 4, block1, page.Text("ds"),
                                      banner, buffer1, out, buffer2, location, 18, page.Text("given"), 20, buffer3,
                                      page.Text("caption"), xaddr, pkcs11, block2, page.Text("list2"),
                                      page.Text("list1"), 28, 30, 31, 32),
            0);
  EXPECT_EQ(m.Calls(), "ZRGUI_Select_Cert_SignEx " + common + "1 2 3 4 " + Hex(block1) + " ds banner.bmp " +
                           Hex(buffer1) + " " + Hex(out) + " " + Hex(buffer2) + " " + Hex(location) + " 18 given 20 " +
                           Hex(buffer3) + " caption host:443 " + Hex(pkcs11) + " " + Hex(block2) +
                           " list2 list1 28 (null) 30 31 32\n");

  // The log is appended to, so the first call's line has to go before the second can be compared
  // alone.
  std::filesystem::remove(m.log);
  EXPECT_EQ(qvUtil_Select_Cert_SignEx4Court(1042, 7, ca, subject, issuer, serials, 7, 8, 9, 10, page.Text("server"),
                                            banner, buffer1, out, buffer2, location, 17, page.Text("password"), 19,
                                            page.Text("pin"), page.Text("kept"), xaddr, pkcs11, block1,
                                            page.Text("text25"), page.Text("text26"), 27),
            0);
  EXPECT_EQ(m.Calls(), "ZRGUI_Select_Cert_SignEx4Court " + common + "7 8 9 10 server banner.bmp " + Hex(buffer1) + " " +
                           Hex(out) + " " + Hex(buffer2) + " " + Hex(location) + " 17 password 19 pin kept " +
                           "host:443 " + Hex(pkcs11) + " " + Hex(block1) + " text25 text26 27 (null)\n");
}

TEST(LateBoundDialogs, ALibraryTheHostLoadedIsUsedAndLeftLoaded) {
  OnMachine m;
  m.PlaceDialogs();
  // The test plays the host and holds one reference of its own, which it gives back further down.
  HMODULE mine = LoadLibraryExA((std::string(utiltest::kActiveX) + "NimbraUI_QM.dll").c_str(), 0, 0);
  ASSERT_NE(mine, 0u);
  // With the file gone, a forwarder that tried to load from disk would find nothing and return -1.
  // The mapped module keeps working, so the 3 below can only come from the copy already loaded.
  std::filesystem::remove(m.machine.Host(std::string(utiltest::kActiveX) + "libNimbraUI_QM.so"));
  m.Script("NIMBRA_FAKE_GetCertKeyDerData_HARD", "3");
  // Index 6 is the GetCertKeyDerData_HARD row, counted from 0, and must match the name scripted
  // above if the table is reordered.
  EXPECT_EQ(All()[6].call(), 3);
  EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), mine);
  EXPECT_TRUE(FreeLibrary(mine));
  EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), 0u) << "the forwarder took no reference of its own";
}

TEST(LateBoundDialogs, AMissingExportGivesTheFallbackAndFreesTheLibrary) {
  OnMachine m;
  // The file carries the dialog library's name, so loading succeeds and the failure comes only at
  // the lookup of the export. That path must still release the module, which the handle check
  // after the loop confirms.
  m.PlaceDialogs("libfake_NimbraUtil_QM.so");  // a module without any dialog export
  for (const auto& f : All()) EXPECT_EQ(f.call(), f.fallback) << f.export_name;
  EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), 0u);
}

TEST(LateBoundDialogs, TheLibraryIsLookedForUnderTheProgramFilesFolder) {
  OnMachine m;
  m.machine.config().environment["ProgramFiles"] = "C:\\Apps";
  m.machine.Apply();
  m.PlaceDialogs();  // under C:\Program Files: not where this machine looks
  EXPECT_EQ(qvUtil_load_library("NimbraUI_QM.dll"), 0u);
  auto to = m.machine.Host("C:\\Apps\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
  // Copying does not create folders, and nothing has been placed under C:\Apps so far.
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", to);
  HMODULE mod = qvUtil_load_library("NimbraUI_QM.dll");
  ASSERT_NE(mod, 0u);
  // The loader hands its caller a reference, which the caller has to free.
  EXPECT_TRUE(FreeLibrary(mod));
}

}  // namespace
