// Version codes and texts, module and file fields, the hosting-browser check,
// the dialog font and the certificate-location bits, on throwaway machines.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/registry.h>
#include <plat/user.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// High integrity is for the tests that write under HKEY_LOCAL_MACHINE through PutRegString, since
// Windows keeps that hive for elevated processes. Tests that only read take a plain
// ScratchMachine.
MachineSpec HighIntegrity(MachineSpec::Os os = MachineSpec::Os::Win7) {
  MachineSpec s;
  s.os = os;
  s.integrity = plat::kIntegrityHigh;
  return s;
}

// The size counts the terminating null, as REG_SZ data should. An empty name sets the key's
// default value, which the App Paths test relies on. A failed ASSERT leaves only this helper, so
// the calling test goes on without the value.
void PutRegString(const char* sub, const char* name, const std::string& value) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(key);
}

// A row's set function edits the configuration of a fresh XP machine, so whatever it leaves alone
// keeps its XP value: the Win32s row changes just the platform and the version numbers.
struct VersionRow {
  const char* name;
  std::function<void(plat::MachineConfig&)> set;
  const char* productType;  // ProductOptions value, or null
  bool q246009;
  int code;
  const char* text;
  const char* shortText;  // null: DisplaySystemVersion fails
};

// Platform 2 is the NT family. The type follows Windows' own product types, 1 for a workstation
// and 3 for a server, and suite is a bit mask. Bits can be combined: 0x82 in the 2003 Datacenter
// row contains the 0x2 that makes 2000 an Advanced Server, and the 0x80 wins.
void Nt(plat::MachineConfig& c, DWORD major, DWORD minor, DWORD build, const char* csd, WORD sp, BYTE type, WORD suite) {
  c.platform_id = 2, c.major = major, c.minor = minor, c.build = build, c.csd = csd, c.sp_major = sp;
  c.product_type = type, c.suite_mask = suite;
}
// Platform 1 is the Windows 95 family, told apart by minor: 0, 10 and 90 for 95, 98 and Me. The
// letter in csd picks the release, so " C" gives OSR2 and " A " gives SE. The build number shows
// up in none of the expected texts.
void Nine(plat::MachineConfig& c, DWORD minor, const char* csd) {
  c.platform_id = 1, c.major = 4, c.minor = minor, c.build = 1111, c.csd = csd, c.sp_major = 0;
}

TEST(SystemVersion, CodesAndTextsFromWin32sToWindows8) {
  // NT4 up to Service Pack 5 is classified by the ProductType value: WinNT gives code 5, LANMANNT
  // gives 6, and no value gives -1 with an empty text. The Service Pack 6 row needs no such value,
  // and its hotfix key turns "6" into "6a". A code of -1 does not imply an empty text: Windows 8
  // is unknown by name yet still yields its edition and build, with two spaces where the empty csd
  // sits.
  const VersionRow rows[] = {
      {"Win32s", [](auto& c) { c.platform_id = 0, c.major = 3, c.minor = 10; }, nullptr, false, 1, "Microsoft Win32s",
       "Microsoft Win32s "},
      {"95 OSR2", [](auto& c) { Nine(c, 0, " C"); }, nullptr, false, 2, "Microsoft Windows 95 OSR2 ",
       "Microsoft Windows 95 OSR2 "},
      {"95", [](auto& c) { Nine(c, 0, ""); }, nullptr, false, 2, "Microsoft Windows 95 ", "Microsoft Windows 95 "},
      {"98 SE", [](auto& c) { Nine(c, 10, " A "); }, nullptr, false, 3, "Microsoft Windows 98 SE ",
       "Microsoft Windows 98 SE "},
      {"Me", [](auto& c) { Nine(c, 90, ""); }, nullptr, false, 4, "Microsoft Windows Millennium Edition",
       "Microsoft Windows Me "},
      {"NT4 workstation SP6a", [](auto& c) { Nt(c, 4, 0, 1381, "Service Pack 6", 6, 1, 0); }, nullptr, true, 5,
       "Microsoft Windows NT Workstation 4.0 Service Pack 6a (Build 1381)", "Microsoft Windows NT Professional "},
      {"NT4 server SP5 (basic record)", [](auto& c) { Nt(c, 4, 0, 1381, "Service Pack 5", 5, 3, 0); }, "LANMANNT",
       false, 6, "Microsoft Windows NT Server 4.0 Service Pack 5 (Build 1381)", "Microsoft Windows NT Server "},
      {"NT4 SP3 workstation (basic record)", [](auto& c) { Nt(c, 4, 0, 1381, "Service Pack 3", 3, 1, 0); }, "WinNT",
       false, 5, "Microsoft Windows NT Workstation 4.0 Service Pack 3 (Build 1381)",
       "Microsoft Windows NT Professional "},
      {"NT4 without product options", [](auto& c) { Nt(c, 4, 0, 1381, "Service Pack 5", 5, 1, 0); }, nullptr, false,
       -1, "", nullptr},
      {"2000 Advanced Server", [](auto& c) { Nt(c, 5, 0, 2195, "Service Pack 4", 4, 3, 0x2); }, nullptr, false, 7,
       "Microsoft Windows 2000 Advanced Server Service Pack 4 (Build 2195)", "Microsoft Windows 2000 Advanced Server "},
      {"XP Home", [](auto& c) { Nt(c, 5, 1, 2600, "Service Pack 3", 3, 1, 0x300); }, nullptr, false, 8,
       "Microsoft Windows XP Home Edition Service Pack 3 (Build 2600)", "Microsoft Windows XP Personal "},
      {"2003 Web", [](auto& c) { Nt(c, 5, 2, 3790, "Service Pack 2", 2, 3, 0x400); }, nullptr, false, 9,
       "Microsoft Windows Server 2003 family, Web Edition Service Pack 2 (Build 3790)", "Server "},
      {"2003 Datacenter", [](auto& c) { Nt(c, 5, 2, 3790, "", 0, 3, 0x82); }, nullptr, false, 9,
       "Microsoft Windows Server 2003 family, Datacenter Edition  (Build 3790)", "DataCenter Server "},
      {"Vista", [](auto& c) { Nt(c, 6, 0, 6002, "Service Pack 2", 2, 1, 0x100); }, nullptr, false, 10,
       "Microsoft Windows Vista Professional Service Pack 2 (Build 6002)", "Professional "},
      {"7", [](auto& c) { Nt(c, 6, 1, 7601, "Service Pack 1", 1, 1, 0x100); }, nullptr, false, 11,
       "Microsoft Windows 7 Professional Service Pack 1 (Build 7601)", "Professional "},
      {"Server 2008", [](auto& c) { Nt(c, 6, 0, 6002, "Service Pack 2", 2, 3, 0x110); }, nullptr, false, 6,
       "Microsoft Windows Vista Server 4.0 Service Pack 2 (Build 6002)", "Server "},
      {"8", [](auto& c) { Nt(c, 6, 2, 9200, "", 0, 1, 0x100); }, nullptr, false, -1, "Professional  (Build 9200)",
       "Professional "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new machine for each row keeps one row's ProductType or hotfix key from leaking into the
    // next.
    ScratchMachine m(HighIntegrity(MachineSpec::Os::WinXP));
    row.set(m.config());
    m.Apply();
    if (row.productType)
      PutRegString("SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", row.productType);
    if (row.q246009) PutRegString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", "Installed", "1");
    // The buffer is zeroed and its last byte held back because GetSystemVersion does not terminate
    // a text that fills the length it is given.
    char text[256] = {0};
    EXPECT_EQ(GetSystemVersion(text, sizeof text - 1), row.code);
    EXPECT_STREQ(text, row.text);
    // On success DisplaySystemVersion hands over an allocated string, which the caller releases
    // with ZRQV_Free.
    char* shortText = nullptr;
    if (row.shortText) {
      ASSERT_EQ(DisplaySystemVersion(&shortText), 0);
      EXPECT_STREQ(shortText, row.shortText);
      ZRQV_Free(shortText);
    } else {
      EXPECT_EQ(DisplaySystemVersion(&shortText), -1);
    }
  }
}

TEST(SystemVersion, LongerTextFillsTheBufferUnterminated) {
  ScratchMachine m;  // Windows 7
  char text[8];
  std::memset(text, 'X', sizeof text);
  // Five bytes of "Microsoft Windows 7..." are copied and the sixth stays 'X', so no terminator is
  // written within or past the length. The return value is still the full version code, so it
  // gives no hint that the text was cut.
  EXPECT_EQ(GetSystemVersion(text, 5), ZRQV_OS_WIN7);
  EXPECT_EQ(std::string(text, sizeof text), "MicroXXX");
}

TEST(ModuleInfo, FieldsOfALoadedLibrarysVersionBlock) {
  ScratchMachine m;
  char out[64] = {0};
  ASSERT_EQ(GetModuleInfo("OskelPKIX_QM.dll", 3, out, sizeof out - 1), 0);
  EXPECT_STREQ(out, "Brenmoor");
  std::memset(out, 0, sizeof out);
  ASSERT_EQ(GetModuleInfo("OskelPKIX_QM.dll", 0, out, sizeof out - 1), 0);
  EXPECT_STREQ(out, "4.0.0.0");
  // Cut to len, nothing added after.
  std::memset(out, '#', sizeof out);
  ASSERT_EQ(GetModuleInfo("OskelPKIX_QM.dll", 9, out, 4), 0);
  EXPECT_EQ(std::string(out, 6), "Oske##");

  // Index 11 is a known field that this block lacks, while 12 and -1 lie outside the range of
  // fields; the caller sees -1 for both kinds. A null module name means the running program
  // itself.
  EXPECT_EQ(GetModuleInfo("OskelPKIX_QM.dll", 11, out, 8), -1);  // no Comments in the block
  EXPECT_EQ(GetModuleInfo("OskelPKIX_QM.dll", 12, out, 8), -1);
  EXPECT_EQ(GetModuleInfo("OskelPKIX_QM.dll", -1, out, 8), -1);
  EXPECT_EQ(GetModuleInfo("NotLoaded.dll", 3, out, 8), -1);
  EXPECT_EQ(GetModuleInfo(nullptr, 3, out, 8), -1);  // this test program declares no block
  EXPECT_EQ(GetModuleInfo("OskelPKIX_QM.dll", 3, nullptr, 8), -1);
}

TEST(FileInformation, SizeAndTimesAsLocalTexts) {
  ScratchMachine m;
  m.PutFile("C:\\data\\f.bin", std::string(1234, 'a'));
  char out[64];
  ASSERT_EQ(GetFileInformation("C:\\data\\f.bin", 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "1234");

  // The expected text comes from the host file's own modification time, converted in the same
  // local zone, so the test holds in any time zone. Note the two spaces between date and time.
  struct stat st {};
  ASSERT_EQ(stat(m.Host("C:\\data\\f.bin").c_str(), &st), 0);
  struct tm local {};
  localtime_r(&st.st_mtime, &local);
  char want[64];
  std::strftime(want, sizeof want, "%Y/%m/%d  %H:%M:%S", &local);
  ASSERT_EQ(GetFileInformation("C:\\data\\f.bin", 4, out, sizeof out), 0);
  EXPECT_STREQ(out, want);
  // Kinds 2 and 3 are checked for their shape only; just kind 4 is compared with a known time.
  for (int kind : {2, 3}) {
    ASSERT_EQ(GetFileInformation("C:\\data\\f.bin", kind, out, sizeof out), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d  \d\d:\d\d:\d\d)"))) << out;
  }
  // Here the length includes the terminator: 3 leaves room for "12" and the null. GetModuleInfo
  // and GetSystemVersion differ, as they fill the whole length with text.
  ASSERT_EQ(GetFileInformation("C:\\data\\f.bin", 1, out, 3), 0);
  EXPECT_STREQ(out, "12");

  // Kinds run from 1 to 4, so 0 and 5 fail, as do a missing file, a null path and a zero length.
  EXPECT_EQ(GetFileInformation("C:\\data\\f.bin", 0, out, sizeof out), -1);
  EXPECT_EQ(GetFileInformation("C:\\data\\f.bin", 5, out, sizeof out), -1);
  EXPECT_EQ(GetFileInformation("C:\\data\\missing.bin", 1, out, sizeof out), -1);
  EXPECT_EQ(GetFileInformation(nullptr, 1, out, sizeof out), -1);
  EXPECT_EQ(GetFileInformation("C:\\data\\f.bin", 1, out, 0), -1);
}

// The hosting program: a probe copied to a Windows path of the machine, run there.
std::string RunProbe(ScratchMachine& m, const char* probe, const std::string& winpath, const std::string& allow,
                     const std::string& deny) {
  // The check judges the program of the calling process, so it has to run in a separate one
  // started from the wanted path. The probe prints the verdict and the publisher, with "-" where
  // there is no version block.
  fs::path to = m.Host(winpath);
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildBinDir() / probe, to, fs::copy_options::overwrite_existing);
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram({to.string(), allow, deny}, &out), 0);
  return out;
}

TEST(CheckValidWebBrowser, HostingProgramByPathAndPublisher) {
  struct Row {
    const char* name;
    const char* probe;
    const char* path;  // host file of the program (GetModuleFileName adds ".exe")
    const char* allow;
    const char* deny;
    const char* want;
  };
  const char* ie = "C:\\Program Files\\Internet Explorer\\iexplore";
  // IE needs both the right folder and the right publisher, so the same probe under C:\Tools and
  // another publisher's program in the IE folder each give 0. A deny match gives 0, and an empty
  // allow list admits what is not denied. IE also covers the shell. WM goes by the path alone:
  // "MyWebMail" passes without a version block, "Mail" does not.
  const Row rows[] = {
      {"IE allowed", "util_host_probe_ms", ie, "IE", "", "1 Microsoft Corporation\n"},
      {"tokens ignore case", "util_host_probe_ms", ie, "op,ie", "", "1 Microsoft Corporation\n"},
      {"IE denied", "util_host_probe_ms", ie, "", "NS,IE", "0 Microsoft Corporation\n"},
      {"empty allow list", "util_host_probe_ms", ie, "", "FX", "1 Microsoft Corporation\n"},
      {"never-matching tokens", "util_host_probe_ms", ie, "NS,MZ,FX,OP", "", "0 Microsoft Corporation\n"},
      {"the shell", "util_host_probe_ms", "C:\\Windows\\explorer", "IE", "", "1 Microsoft Corporation\n"},
      {"elsewhere", "util_host_probe_ms", "C:\\Tools\\iexplore", "IE", "", "0 Microsoft Corporation\n"},
      {"another publisher", "util_host_probe_other", ie, "IE", "", "0 Brenmoor\n"},
      {"no version block", "util_host_probe_plain", ie, "IE", "", "0 -\n"},
      {"no Outlook registered", "util_host_probe_ms", "C:\\Office\\OUTLOOK", "OLK", "", "0 Microsoft Corporation\n"},
      {"web mail path", "util_host_probe_plain", "C:\\Program Files\\MyWebMail\\wm", "WM", "", "1 -\n"},
      {"not web mail", "util_host_probe_plain", "C:\\Program Files\\Mail\\wm", "WM", "", "0 -\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchMachine m;
    EXPECT_EQ(RunProbe(m, row.probe, row.path, row.allow, row.deny), row.want);
  }
}

TEST(CheckValidWebBrowser, OutlookByItsAppPath) {
  ScratchMachine m(HighIntegrity());
  // This is the path that gave 0 in the table above; the registered App Path is what turns it into
  // 1. The comparison has to match the file name with ".exe" added. The publisher still counts, so
  // the plain probe fails at the same path.
  PutRegString("Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\outlook.exe", "",
               "C:\\Office\\OUTLOOK.EXE");
  EXPECT_EQ(RunProbe(m, "util_host_probe_ms", "C:\\Office\\OUTLOOK", "OLK", ""), "1 Microsoft Corporation\n");
  EXPECT_EQ(RunProbe(m, "util_host_probe_plain", "C:\\Office\\OUTLOOK", "OLK", ""), "0 -\n");
}

TEST(CheckValidWebBrowser, WindowClassPrefix) {
  ScratchMachine m;
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "NimbraBrowserFrame";
  RegisterClassA(&wc);
  HWND w = CreateWindowExA(0, "NimbraBrowserFrame", "", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_NE(w, HWND(0));
  // With a window given, the tokens are compared with the start of its class name, ignoring case:
  // "nimbra" matches NimbraBrowserFrame. In the third call both lists match and the deny list
  // wins. A null allow list admits whatever the deny list does not match.
  EXPECT_EQ(CheckValidWebBrowser(w, "Other,nimbra", nullptr), 1);
  EXPECT_EQ(CheckValidWebBrowser(w, "Other", nullptr), 0);
  EXPECT_EQ(CheckValidWebBrowser(w, "NIMBRA", "nimbrabrowser"), 0);
  EXPECT_EQ(CheckValidWebBrowser(w, nullptr, "BrowserFrame"), 1);  // a prefix, not a part
  DestroyWindow(w);
}

TEST(SetDefaultFont, FaceCharsetAndHeightByLanguage) {
  struct Row {
    LANGID lang;
    const char* face;
    BYTE charset;
    bool fixedHeight;
  };
  // Both Chinese languages, 2052 and 31748, share one face and charset. 1033 has no entry of its
  // own and shows the fallback: the Korean face with the default charset.
  const Row rows[] = {{1042, "Gulim", HANGUL_CHARSET, false},
                      {1041, "MS UI Gothic", SHIFTJIS_CHARSET, true},
                      {2052, "MS Song", GB2312_CHARSET, false},
                      {31748, "MS Song", GB2312_CHARSET, false},
                      {1033, "Gulim", DEFAULT_CHARSET, false}};
  // No page language: the machine's decides (the language is the process's,
  // and a case before may have left one).
  ZRQV_SetLanguage(0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lang);
    MachineSpec spec;
    spec.language = row.lang;
    ScratchMachine m(spec);
    HWND w = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 50, 20, 0, 0, 0, nullptr);
    SetDefaultFont(w, 0);
    HFONT font = HFONT(SendMessageA(w, WM_GETFONT, 0, 0));
    LOGFONTA lf{};
    ASSERT_EQ(GetObjectA(font, sizeof lf, &lf), int(sizeof lf));
    EXPECT_STREQ(lf.lfFaceName, row.face);
    EXPECT_EQ(lf.lfCharSet, row.charset);
    EXPECT_EQ(lf.lfWeight, FW_NORMAL);
    // The low two bits of lfPitchAndFamily hold the pitch; the rest is the font family, which is
    // not tested.
    EXPECT_EQ(lf.lfPitchAndFamily & 3, VARIABLE_PITCH);
    HDC dc = GetDC(0);
    // A negative height asks for a character height, here 9 points in pixels: at 96 dots per inch,
    // 9 * 96 / 72 gives -12. Japanese has a fixed cell height of 13 whatever the resolution.
    int want = row.fixedHeight ? 13 : -MulDiv(9, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(0, dc);
    EXPECT_EQ(lf.lfHeight, want);
    // This guards the expected value itself: a device reporting 0 dots per inch would make it 0,
    // and the comparison above could then pass without proving anything.
    EXPECT_LT(want, row.fixedHeight ? 14 : 0);
    DestroyWindow(w);
    // A window does not own the font set on it, so the test deletes it, and only once the window
    // no longer uses it.
    DeleteObject(font);
  }
}

TEST(CertLocationBits, DefaultAndOptionTables) {
  // location: bit of SetDefaultCertLocation, bit of IsSecOptAppliedCertLocation (0: none)
  const int table[][3] = {{0, 0x10, 0x10},     {1, 0x20, 0x20},     {2, 0x40, 0x40},     {3, 0x80, 0},
                          {4, 0x10, 0},        {5, 0x200, 0x200},   {6, 0x400, 0x400},   {7, 0x800, 0x800},
                          {8, 0x1000, 0x1000}, {9, 0x2000, 0x2000}, {10, 0x4000, 0},     {11, 0x10, 0},
                          {12, 0x8000, 0},     {13, 0x10, 0},       {-1, 0x10, 0}};
  for (const auto& row : table) {
    SCOPED_TRACE(row[0]);
    // 99 is the fallback, a number no row uses. The location is returned when its own bit is set;
    // with every other bit of 0xFFFF set instead, the fallback comes back, so no other bit can
    // stand in for it.
    EXPECT_EQ(SetDefaultCertLocation(99, row[0], row[1]), row[0]);
    EXPECT_EQ(SetDefaultCertLocation(99, row[0], 0xFFFF & ~row[1]), 99);
    EXPECT_EQ(IsSecOptAppliedCertLocation(0xFFFF, row[0]), row[2] ? 1 : 0);
    if (row[2]) {
      EXPECT_EQ(IsSecOptAppliedCertLocation(0xFFFF & ~row[2], row[0]), 0);
    }
    // An option of 0 is a case of its own: locations 2, 5, 6 and 7 count as applied then, although
    // clearing just their bit turns them off. For location 2, 0 gives 1, 0xFFBF gives 0 and 0xFFFF
    // gives 1.
    bool bare = row[0] == 2 || row[0] == 5 || row[0] == 6 || row[0] == 7;
    EXPECT_EQ(IsSecOptAppliedCertLocation(0, row[0]), bare ? 1 : 0);
  }
  // Location 4 shares bit 0x10 with location 0, and the answer is the location asked for, not the
  // one the bit is named after in the first row.
  EXPECT_EQ(SetDefaultCertLocation(0, 4, 0x10), 4);
}

TEST(EnvironmentStubs, DoNothing) {
  // Null for every argument is accepted, and 0 is returned each time.
  EXPECT_EQ(ZRQV_PutEnv(nullptr, nullptr), 0);
  EXPECT_EQ(ZRQV_GetEnv(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ZRQV_ReleaseEnv(nullptr), 0);
}

}  // namespace
