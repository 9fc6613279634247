// The first edition's own rules: the print-section splitter, the parse mode,
// the Print button's result texts, and its registration.
#include <gtest/gtest.h>

#include <plat/fs.h>
#include <plat/registry.h>

#include <filesystem>

#include "machine_fixture.h"
#include "print_section.h"
#include "viewer_t1.h"
#include "t1_install.h"

namespace {

using qmrctrl::t1::SplitPrintSection;

// Encodes test payloads as padded Base64, so the cases below can state each image as plain text.
// Three bytes become four characters, a rest of one or two bytes is padded with '=', and an empty
// string gives an empty string.
std::string B64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, not i < size - 2: size() is unsigned, and for a text shorter than two
  // bytes the subtraction would wrap and the loop would read past its end.
  for (; i + 2 < s.size(); i += 3) {
    // The casts keep a byte above 0x7F from being sign-extended over the bits of its neighbours.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k2 = 18; k2 >= 0; k2 -= 6) out += k[(v >> k2) & 63];
  }
  // One byte is left: its 8 bits fill two characters, the second ending in four zero bits. "TWO!"
  // leaves '!' (0x21), which gives 8 and 16, so "IQ==".
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    // Two bytes are left: 16 bits fill three characters, the last ending in two zero bits.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Each row gives the text, whether a section is found, the text left to show and the decoded
// images. What is shown stops at the first start marker, and nothing after the end marker comes
// back: " y" in the fifth row is lost. The last row has no end marker, yet d.bmp counts, while
// "b<!--START" is just a token without ".bmp". Names come back with their path, as "..\c.bmp"
// does.
TEST(PrintSection, SplitsImagesUntilTheEndMarkerAndCutsTheText) {
  const struct {
    const char* name;
    std::string text;
    bool found;
    std::string shown;
    std::vector<std::pair<std::string, std::string>> images;
  } kCases[] = {
      {"no section", "<p>body</p>", false, "<p>body</p>", {}},
      {"two images", "<p>a</p><!--START$one.bmp$" + B64("ONE") + "$two.bmp$" + B64("TWO!") + "$END-->", true, "<p>a</p>",
       {{"one.bmp", "ONE"}, {"two.bmp", "TWO!"}}},
      {"a name without .bmp adds nothing", "x<!--START$one.gif$" + B64("ONE") + "$END-->", true, "x", {}},
      {"tokens after the end are ignored", "<!--START$END-->$late.bmp$" + B64("LATE"), true, "", {}},
      {"the end marker inside a token ends it", "<!--START$a.bmp$" + B64("AAA") + "$x END--> y$b.bmp$" + B64("BBB"), true,
       "", {{"a.bmp", "AAA"}}},
      {"blanks around a name are trimmed", "<!--START$\r\n ..\\c.bmp \r\n$" + B64("CCC") + "$END-->", true, "",
       {{"..\\c.bmp", "CCC"}}},
      {"a name at the very end has no data", "<!--START$last.bmp", true, "", {}},
      {"the first marker starts the section", "a<!--START$b<!--START$d.bmp$" + B64("DDD"), true, "a", {{"d.bmp", "DDD"}}},
  };
  for (const auto& c : kCases) {
    const auto s = SplitPrintSection(c.text);
    EXPECT_EQ(s.found, c.found) << c.name;
    EXPECT_EQ(s.shown, c.shown) << c.name;
    // Must stop the test on a mismatch: the loop below indexes s.images by the expected count.
    ASSERT_EQ(s.images.size(), c.images.size()) << c.name;
    for (size_t i = 0; i < c.images.size(); ++i) {
      EXPECT_EQ(s.images[i].name, c.images[i].first) << c.name;
      EXPECT_EQ(s.images[i].data, c.images[i].second) << c.name;
    }
  }
}

// The quotes are part of the match: unquoted type=smime2 leaves mode 0. The fourth row passes 1 in
// and gets 1 back, so a header without a match keeps the caller's mode and does not reset it to 0.
TEST(ParseMode, QuotedSmime2OrSmimedP7mSelectsTheIdAndPasswordMode) {
  const struct {
    const char* header;
    int mode, expected;
  } kCases[] = {
      {"Content-Type: application/pkcs7-mime; type=\"smime2\"", 0, 1},
      {"Content-Disposition: attachment; filename=\"smimed.p7m\"", 0, 1},
      {"Content-Type: application/pkcs7-mime; type=smime2", 0, 0},
      {"Content-Disposition: attachment; filename=smimed.p7m", 1, 1},
      {"Content-Type: text/plain", 0, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(qmrctrl::t1::ParseMode(c.header, c.mode), c.expected) << c.header;
}

// 0 and 9999 have texts of their own; 3000 takes the general error text, which carries the code in
// parentheses.
TEST(PrintResult, EachCodeHasItsText) {
  EXPECT_EQ(qmrctrl::t1::PrintResultText(0), t1test::Cp("정상적으로 출력 되었습니다."));
  EXPECT_EQ(qmrctrl::t1::PrintResultText(9999), t1test::Cp("출력이 취소 되었습니다."));
  EXPECT_EQ(qmrctrl::t1::PrintResultText(3000), t1test::Cp("출력 프로세스에서 에러가 발생 하였습니다. 에러코드(3000)"));
}

// The default value, or a named value, of an HKCR key.
std::string Classes(const std::string& sub, const char* name = nullptr) {
  HKEY k = 0;
  // A missing key and a missing value give different marks, so a check for an absent value cannot
  // pass because the whole key is absent.
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[1024];
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

TEST(Registration, TheClassIsRegisteredWithoutTheElevationEntries) {
  nimbra::test::MachineSpec spec;
  // Has to be set before the machine is built from the spec.
  spec.integrity = plat::kIntegrityHigh;
  nimbra::test::ScratchMachine machine(spec);
  t1test::Install(machine);
  t1test::Library lib;
  ASSERT_TRUE(lib);
  ASSERT_EQ(lib.Call("DllRegisterServer"), S_OK);
  ASSERT_EQ(lib.Call("DllRegisterServer"), S_OK);  // again: replaced, not doubled
  const std::string clsid = "CLSID\\{1B73CEBD-94BB-476F-8AF2-D365EBFDD96A}";
  EXPECT_EQ(Classes(clsid), "VelmoraViewerCtrlT1 Class");
  EXPECT_EQ(Classes(clsid + "\\ProgID"), "QMViewerT1.VelmoraViewer.1");
  EXPECT_EQ(Classes(clsid + "\\InprocServer32"), t1test::kInstalled);
  EXPECT_EQ(Classes(clsid + "\\TypeLib"), "{A609804C-91DF-4A3D-AC97-4918C54112F9}");
  EXPECT_EQ(Classes("QMViewerT1.VelmoraViewer\\CurVer"), "QMViewerT1.VelmoraViewer.1");
  // The elevation entries must be absent. "<no value>" in the next two checks also shows that the
  // class key itself was opened.
  EXPECT_EQ(Classes(clsid + "\\Elevation"), "<no key>");
  EXPECT_EQ(Classes(clsid, "AppID"), "<no value>");
  EXPECT_EQ(Classes(clsid, "LocalizedString"), "<no value>");
  EXPECT_EQ(Classes("Interface\\{9F2469F5-0456-49D0-AD9A-6BEC3B4CB1D8}"), "IVelmoraViewerCtrlT1");

  // The class comes from its ProgID's CLSID and answers by name.
  CLSID id{};
  ASSERT_EQ(CLSIDFromProgID(u"QMViewerT1.VelmoraViewer", &id), S_OK);
  IDispatch* disp = nullptr;
  ASSERT_EQ(CoCreateInstance(&id, nullptr, CLSCTX_INPROC_SERVER, &IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"TitleDesc")};
  DISPID dispid = 0;
  EXPECT_EQ(disp->GetIDsOfNames(IID_IDispatch, names, 1, 0, &dispid), S_OK);
  EXPECT_EQ(dispid, 5);
  names[0] = const_cast<LPOLESTR>(u"GetMailMsg");
  EXPECT_NE(disp->GetIDsOfNames(IID_IDispatch, names, 1, 0, &dispid), S_OK);  // no script methods here
  disp->Release();

  // An information text that decodes to nothing still gives an (empty)
  // information page, and the control is ready.
  IVelmoraViewerCtrlT1* ctrl = nullptr;
  ASSERT_EQ(CoCreateInstance(&CLSID_VelmoraViewerCtrlT1, nullptr, CLSCTX_INPROC_SERVER, &IID_IVelmoraViewerCtrlT1,
                             reinterpret_cast<void**>(&ctrl)),
            S_OK);
  // The caller owns the BSTR and frees it right after the call, so a setter has to copy what it
  // keeps.
  auto put = [&](HRESULT (IVelmoraViewerCtrlT1::*fn)(BSTR), const char16_t* text) {
    BSTR b = SysAllocString(text);
    EXPECT_EQ((ctrl->*fn)(b), S_OK);
    SysFreeString(b);
  };
  // The header goes in as Base64, the body as plain text, just as the test pages hand them over.
  put(&IVelmoraViewerCtrlT1::put_SMIMEHeader, u"Q29udGVudC1UeXBlOiB0ZXh0L3BsYWlu");  // "Content-Type: text/plain"
  put(&IVelmoraViewerCtrlT1::put_SMIMEBody, u"body");
  put(&IVelmoraViewerCtrlT1::put_InfoMsg, u"");
  // Reads the control's state through its C++ class. This works because the object lives in this
  // process, and it needs the header's class layout to match the library's. The pointer holds no
  // reference of its own and is dead after ctrl->Release().
  auto* viewer = static_cast<qmrctrl::t1::CVelmoraViewerT1*>(ctrl);
  EXPECT_TRUE(viewer->ready());
  EXPECT_FALSE(viewer->has_error());
  // Copied into a string because the name is needed again after the control is gone.
  const std::string page = viewer->page_file();
  EXPECT_NE(page.find("\\IM"), std::string::npos) << page;
  // std::filesystem needs the host's path, while GetFileAttributesA below takes the machine's own
  // path.
  EXPECT_EQ(std::filesystem::file_size(machine.Host(page)), 0u);
  // "NOPRINT", in any case, hides the Print button.
  put(&IVelmoraViewerCtrlT1::put_UIOption, u"noprint");
  EXPECT_FALSE(viewer->show_print());
  // Gives up the test's reference to the control, which deletes its temporary page as it goes; the
  // next line checks that.
  ctrl->Release();
  EXPECT_EQ(GetFileAttributesA(page.c_str()), INVALID_FILE_ATTRIBUTES);

  ASSERT_EQ(lib.Call("DllUnregisterServer"), S_OK);
  EXPECT_EQ(Classes("QMViewerT1.VelmoraViewer"), "<no key>");
  // Lets COM unload the control's library, which it can do only once both objects made above are
  // released.
  CoFreeUnusedLibraries();
}

}  // namespace
