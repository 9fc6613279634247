// The certificate import: PKCS #12 files openssl exports and DER pairs,
// written by issuer kind and location and read back with the stores' own
// readers; the import wizard through the test operator; key-pair files into
// the key database.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/errors.h>
#include <tarvok/pkcs5.h>
#include <tarvok/pkcs8.h>

#ifdef NIMBRA_UAC_BROKER
#include <plat/com.h>
#include <uac/interfaces.h>
#endif

#include <free_check.h>
#include <machine_fixture.h>
#include <pfx_fixture.h>
#include <scoped_env.h>
#include <test_pki.h>
#include <torvane_standin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "at_once.h"
#include "cert_export.h"
#include "cert_import.h"
#include "fake_calls.h"
#include "frame.h"
#include "opened_key.h"
#include "wizard_panel.h"
#include "write_fault.h"
#include "heap_peak.h"
#include "import_file.h"
#include "cert_find.h"
#include "installer.h"

namespace {

namespace fs = std::filesystem;
namespace nt = nimbra::test;
using plat::testop::Win;
using Bytes = std::vector<uint8_t>;

constexpr char kFilePass[] = "file-pass 1";
constexpr char kNewPass[] = "Imp0rt-Pass!";
constexpr int kNewPasswordDialog = 3011, kSinglePasswordDialog = 3041;

struct Holder {
  nt::IssuedCert pair;
  Bytes rsaKey;     // RSAPrivateKey DER, what an opened key must hold
  std::string pfx;  // host path of its openssl PKCS #12 file
  std::string pfxLegacy;
};

struct Pki {
  nt::TempDir tmp;
  std::map<std::string, std::unique_ptr<nt::TestCa>> cas;
  std::map<std::string, Holder> holders;
  std::string error;
};

// One CA per issuer kind and a holder of each, with its openssl PKCS #12 files.
const Pki& GetPki() {
  static Pki* pki = [] {
    auto* p = new Pki;
    const std::pair<const char*, const char*> cas[] = {
        {"national", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1"},
        {"government", "/C=KR/O=Government of Korea/OU=GPKI/CN=CA131000001"},
        {"defence", "/C=KR/O=Ministry of National Defense/OU=MPKI/CN=MND CA"},
        {"private", "/C=KR/O=Nowhere/CN=Nowhere CA"},
        {"court", "/C=kr/O=대법원/OU=법원행정처/CN=등기CA"},
    };
    for (auto [name, dn] : cas) {
      auto ca = std::make_unique<nt::TestCa>(p->tmp.path() / name, dn);
      if (!ca->ok()) return p->error = ca->error(), p;
      p->cas[name] = std::move(ca);
    }
    const std::tuple<const char*, const char*, const char*> holders[] = {
        {"national", "national", "/C=KR/O=yessign/OU=personal4IB/CN=kim"},
        {"government", "government", "/C=KR/O=Government of Korea/OU=people/CN=lee"},
        {"defence", "defence", "/C=KR/O=Ministry of National Defense/OU=army/CN=park"},
        {"own", "private", "/C=KR/O=Nowhere/UID=A1234/CN=choi"},
        {"private", "private", "/C=KR/O=Nowhere/CN=jung"},
        {"court", "court", "/C=kr/O=대법원/OU=법원행정처/CN=yoon"},
    };
    for (auto [name, ca, dn] : holders) {
      Holder h;
      h.pair = p->cas[ca]->Issue(dn);
      if (h.pair.der.empty()) return p->error = p->cas[ca]->error(), p;
      const fs::path rsa = p->tmp.path() / (std::string(name) + ".rsa");
      if (nt::RunProgram({"openssl", "rsa", "-in", h.pair.key_pem.string(), "-outform", "DER", "-traditional", "-out",
                          rsa.string()}) != 0)
        return p->error = "openssl rsa failed", p;
      h.rsaKey = nt::ReadBytes(rsa);
      h.pfx = (p->tmp.path() / (std::string(name) + ".p12")).string();
      h.pfxLegacy = (p->tmp.path() / (std::string(name) + "-legacy.p12")).string();
      if (auto e = nt::ExportPfx(h.pfx, h.pair, kFilePass); !e.empty()) return p->error = e, p;
      if (auto e = nt::ExportPfx(h.pfxLegacy, h.pair, kFilePass, {"-legacy"}); !e.empty()) return p->error = e, p;
      p->holders[name] = std::move(h);
    }
    return p;
  }();
  return *pki;
}

using importtest::Open;
using importtest::Opened;

class CertImport : public ::testing::Test {
 protected:
  explicit CertImport(nt::MachineSpec spec = {.os = nt::MachineSpec::Os::WinXP}) : machine_(spec) {}
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "");
    // Only the drive the test gives: the host's drive would be one more choice.
    std::erase_if(machine_.config().drives, [](const plat::Drive& d) { return d.letter == 'Z'; });
    machine_.SetDrive('E', plat::DriveType::Removable);
    fs::create_directories(machine_.Host("C:\\kdb\\x").parent_path());
    fs::create_directories(machine_.Host("C:\\Program Files\\Brenmoor\\x").parent_path());
    ASSERT_EQ(ZRQV30_Set_Key_DB_Directory("C:\\kdb\\"), 0);
    ZRQV_SetLanguage(1033);
    nimui::ZeroImportState();
  }
  void TearDown() override {
    ZRQV30_Set_Key_DB_Directory("");
    nimui::ZeroImportState();
  }
  const Holder& H(const std::string& name) { return GetPki().holders.at(name); }
  // Answers the new-password prompt once.
  void NewPassword() {
    op.OnDialog(kNewPasswordDialog, [](Win& w) {
      w.Type(3013, kNewPass);
      w.Type(3014, kNewPass);
      w.Click(IDOK);
    });
  }
  // The host file copied into the machine's C:\certs; its Windows path.
  std::string Place(const std::string& host) {
    const std::string win = "C:\\certs\\" + fs::path(host).filename().string();
    const fs::path to = machine_.Host(win);
    fs::create_directories(to.parent_path());
    if (fs::exists(host)) fs::copy_file(host, to, fs::copy_options::overwrite_existing);
    return win;
  }
  int ImportFile(const std::string& hostPath, int location) {
    const std::string path = Place(hostPath);
    auto& s = nimui::ImportState();
    s.format = nimui::kImportPfx;
    s.parts = nimui::kImportSign;
    s.location = location;
    std::snprintf(s.path, sizeof s.path, "%s", path.c_str());
    std::snprintf(s.filePassword, sizeof s.filePassword, "%s", kFilePass);
    char error[1024] = "";
    return nimui::ImportPFX(error);
  }
  // The holder's certificate and its key under the file password as the DER
  // pair in C:\\der; the key's host path, or empty.
  fs::path PutDerPair(const Holder& h) {
    const fs::path cert = machine_.Host("C:\\der\\signCert.der"), key = machine_.Host("C:\\der\\signPri.key");
    fs::create_directories(cert.parent_path());
    std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(h.pair.der.data()), h.pair.der.size());
    if (nt::RunProgram({"openssl", "pkcs8", "-topk8", "-in", h.pair.key_pem.string(), "-v2", "aes-128-cbc", "-outform",
                        "DER", "-out", key.string(), "-passout", std::string("pass:") + kFilePass}) != 0)
      return {};
    return key;
  }
  // How many nick names the key database holds.
  int KeyDbCount() {
    HardCertNickNameList* n = nullptr;
    int code = 0;
    char text[1024] = "";
    if (ZRQV30_Read_NickNames(2, 0, &n, &code, text) != 0 || !n) return 0;
    const int count = n->nCount;
    ZRQV30_FreeHardCertNickNameList(n);
    return count;
  }
  // The DN of the hard disk's entry with that common name.
  std::string HardDn(const std::string& subjectCn) {
    HardCertDNList* list = nullptr;
    int code = 0;
    char text[1024] = "";
    std::string dn;
    if (ZRQV_GetCertDNListFromHard(&list, &code, text) != 0 || !list) return dn;
    for (int i = 0; i < list->nCount; ++i)
      if (std::string(list->ppCNArr[i]) == subjectCn) dn = list->ppDNArr[i];
    ZRQV_FreeHardCertDNList(list);
    return dn;
  }
  // The national-layout entry of the hard disk with that subject: its type
  // and key, or type 0.
  std::pair<int, Bytes> HardEntry(const std::string& subjectCn) {
    HardCertDNList* list = nullptr;
    int code = 0;
    char text[1024] = "";
    std::pair<int, Bytes> out{0, {}};
    if (ZRQV_GetCertDNListFromHard(&list, &code, text) != 0 || !list) return out;
    for (int i = 0; i < list->nCount; ++i) {
      if (std::string(list->ppCNArr[i]) != subjectCn) continue;
      CertKeyDerData* d = nullptr;
      if (ZRQV_GetCertKeyDerDataFromHardEx(nullptr, list->ppDNArr[i], nullptr, list->pHardCertType[i], &d, &code,
                                           text) == 0 &&
          d) {
        out = {list->pHardCertType[i], Bytes(d->pKey, d->pKey + d->nKeyLen)};
        ZRQV_FreeCertKeyDerData(d);
      }
    }
    ZRQV_FreeHardCertDNList(list);
    return out;
  }
  nt::TempDir dir_;
  nt::ScratchMachine machine_;
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

// The scheme a key gets by issuer kind, on the hard disk of Windows XP:
// national, defence and court keys take id 4 (a file's keys come out plain), a
// government key id 41; government and defence keys go to store types 3 and 4,
// the others to type 1.
TEST_F(CertImport, HardDiskKeysOpenWithTheNewPasswordUnderTheirKindsScheme) {
  struct Row {
    const char* holder;
    const char* cn;
    bool legacy;
    int type, pbe;
  } rows[] = {
      // the decoder hands out plain keys, and a plain key takes id 4
      {"national", "kim", false, 1, KTO_PBE_SHA1_DES},
      {"national", "kim", true, 1, KTO_PBE_SHA1_DES},
      {"government", "lee", false, 3, KTO_PBE_P12_SHA1_DES3},
      {"defence", "park", false, 4, KTO_PBE_SHA1_DES},
      {"court", "yoon", false, 1, KTO_PBE_SHA1_DES},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.holder) + (r.legacy ? " legacy" : ""));
    NewPassword();
    const Holder& h = H(r.holder);
    ASSERT_EQ(ImportFile(r.legacy ? h.pfxLegacy : h.pfx, 0), 0);
    auto [type, key] = HardEntry(r.cn);
    EXPECT_EQ(type, r.type);
    Opened o = Open(key.data(), int(key.size()), kNewPass);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.pbe, r.pbe);
    EXPECT_EQ(o.key, h.rsaKey);
    EXPECT_NE(Open(key.data(), int(key.size()), kFilePass).rc, 0);
    char text[1024];
    int code;
    EXPECT_EQ(ZRQV_DeleteCertKeyFromHard(HardDn(r.cn).c_str(), nullptr, &code, text), 0) << text;
  }
  EXPECT_EQ(op.HandlersLeft(), 0);
}

TEST_F(CertImport, TheDefencePromptRunsUnderLevelElevenAndTheLevelComesBack) {
  set_ENVNUM("passwd_level", 2);
  int during = -1;
  op.OnDialog(kNewPasswordDialog, [&](Win& w) {
    get_ENVNUM("passwd_level", &during);
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ImportFile(H("defence").pfx, 0), -1);
  EXPECT_EQ(during, 11);
  int after = -1;
  get_ENVNUM("passwd_level", &after);
  EXPECT_EQ(after, 2);
  EXPECT_EQ(HardEntry("park").first, 0);
}

// Private CAs: the package's own (an id attribute) goes to the key database,
// any other to the private-CA directory store.
TEST_F(CertImport, PrivateCertificatesGoToTheKeyDatabaseOrThePrivateStore) {
  NewPassword();
  ASSERT_EQ(ImportFile(H("own").pfx, 0), 0);
  EXPECT_EQ(KeyDbCount(), 1);

  NewPassword();
  ASSERT_EQ(ImportFile(H("private").pfx, 0), 0);
  int code = 0;
  char text[1024] = "";
  HardCertDNList* list = nullptr;
  ASSERT_EQ(ZRQV_GetCertDNListFromHard_PRI(&list, &code, text), 0) << text;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->nCount, 1);
  CertKeyDerData* d = nullptr;
  ASSERT_EQ(ZRQV_GetCertKeyDerDataFromHard_PRI(list->ppDNArr[0], &d, &code, text), 0) << text;
  Opened o = Open(d->pKey, d->nKeyLen, kNewPass);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.key, H("private").rsaKey);
  ZRQV_FreeCertKeyDerData(d);
  ZRQV_FreeHardCertDNList(list);
}

TEST_F(CertImport, TheRemovableDriveGetsTheNationalPair) {
  NewPassword();
  ASSERT_EQ(ImportFile(H("national").pfx, 1), 0);
  FileCertList* list = nullptr;
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(ZRQV_GetCertKeysFromFile_Drv("E:\\", &list, &code, text), 0) << text;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->nCount, 1);
  Opened o = Open(list->ppKeyArr[0], list->pKeyLen[0], kNewPass);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.key, H("national").rsaKey);
  ZRQV_FreeFileCertList(list);
}

TEST_F(CertImport, WithoutADriveTheDriveImportFails) {
  machine_.SetDrive('E', plat::DriveType::Removable, false);
  NewPassword();
  EXPECT_EQ(ImportFile(H("national").pfx, 1), -1);
}

// Unsupported targets are told with 10159 and write nothing.
TEST_F(CertImport, UnsupportedLocationsAreToldAndRefused) {
  NewPassword();
  op.OnMessageBox(nimui::UiText(10159), [](Win& b) { b.Click(IDOK); });
  EXPECT_EQ(ImportFile(H("national").pfx, 3), -1);
  NewPassword();
  op.OnMessageBox(nimui::UiText(10159), [](Win& b) { b.Click(IDOK); });
  EXPECT_EQ(ImportFile(H("private").pfx, 5), -1);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// Bad input: a clear toolkit code, no prompt, nothing written.
TEST_F(CertImport, BadFilesEndWithTheToolkitsCodeBeforeAnyPrompt) {
  const fs::path notPfx = dir_.path() / "not.p12";
  std::ofstream(notPfx) << "not a PKCS #12 file";
  EXPECT_GT(ImportFile(notPfx.string(), 0), 0);
  auto& s = nimui::ImportState();
  std::snprintf(s.filePassword, sizeof s.filePassword, "wrong");
  s.location = 0;
  char error[1024] = "";
  EXPECT_GT(nimui::ImportPFX(error), 0);  // the same file under a wrong password
  EXPECT_GT(ImportFile(H("national").pfx + ".missing", 0), 0);
  // A wrong password on a good file.
  std::snprintf(s.path, sizeof s.path, "%s", Place(H("national").pfx).c_str());
  std::snprintf(s.filePassword, sizeof s.filePassword, "wrong");
  EXPECT_GT(nimui::ImportPFX(error), 0);
  EXPECT_EQ(HardEntry("kim").first, 0);
}

TEST_F(CertImport, TheSessionManagerHearsBeginAndEndOnEveryPath) {
  nt::TempDir dir;
  nt::torvane::Torvane tvn(dir.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  auto notices = [&] {
    std::vector<std::string> out;
    for (auto& e : tvn.Events())
      if (e["channel"] == "window" && (e["msg"] == "1098" || e["msg"] == "1099")) out.push_back(e["msg"]);
    return out;
  };
  NewPassword();
  ASSERT_EQ(ImportFile(H("national").pfx, 0), 0);  // success
  op.OnDialog(kNewPasswordDialog, [](Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(ImportFile(H("national").pfx, 0), -1);              // cancel
  EXPECT_GT(ImportFile(H("national").pfx + ".missing", 0), 0);  // failure
  EXPECT_EQ(notices(), (std::vector<std::string>{"1098", "1099", "1098", "1099", "1098", "1099"}));
}

// A DER pair is written as read, with its store type, and asks no password.
TEST_F(CertImport, ADerPairGoesToTheHardDiskAsRead) {
  const fs::path key = PutDerPair(H("national"));
  ASSERT_FALSE(key.empty());
  auto& s = nimui::ImportState();
  s.format = nimui::kImportDer;
  s.parts = nimui::kImportSign;
  s.location = 0;
  std::snprintf(s.derPaths[0], 260, "C:\\der\\signCert.der");
  std::snprintf(s.derPaths[1], 260, "C:\\der\\signPri.key");
  char error[1024] = "";
  ASSERT_EQ(nimui::ImportPFX(error), 0);
  auto [type, stored] = HardEntry("kim");
  EXPECT_EQ(type, 1);
  EXPECT_EQ(stored, nt::ReadBytes(key));
  // The USB token takes no DER pair.
  s.location = 5;
  op.OnMessageBox(nimui::UiText(10159), [](Win& b) { b.Click(IDOK); });
  EXPECT_EQ(nimui::ImportPFX(error), -1);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// ---- the wizard through the operator ----

class ImportWizard : public CertImport {
 protected:
  // Answers one appearance of a message box with OK.
  void Told(int text, int times = 1) {
    op.OnMessageBox(
        nimui::UiText(text), [](Win& b) { b.Click(IDOK); }, times);
  }
  // The format page with a PKCS #12 path typed, then Next.
  void FormatPage(const std::string& path) {
    op.OnSheetPage(5008, [path](Win& w) {
      w.Clear(3111);
      w.Type(3111, path);
      w.Click(IDC_PS_NEXT);
    });
  }
  void FilePassword(const std::string& password) {
    op.OnSheetPage(5010, [password](Win& w) {
      w.Clear(3115);
      w.Type(3115, password);
      w.Click(IDC_PS_NEXT);
    });
  }
  void Finish() {
    op.OnSheetPage(5011, [](Win& w) { w.Click(IDC_PS_FINISH); });
  }
  // The holder's certificate and key stored in the key database and written
  // out as the key-pair file C:\certs\PAIR.RZB: the entry's nick name, or
  // empty on failure.
  std::string StorePairAndFile(const Holder& h, const Bytes& key, const char* password) {
    KTO_BIN certBin{uint32_t(h.pair.der.size()), const_cast<uint8_t*>(h.pair.der.data())};
    KTO_BIN keyBin{uint32_t(key.size()), const_cast<uint8_t*>(key.data())};
    int code = 0;
    char text[1024] = "";
    char** names = nullptr;
    int n = 0;
    if (ZRQV30_PutCertKeyToHard(&certBin, &keyBin, password, 1, &code, text) != 0 ||
        ZRQV30_Read_Cert_Index(2, &names, &n, 0, &code, text) != 0 || n != 1) {
      ADD_FAILURE() << text;
      return "";
    }
    const std::string nick = names[0];
    std::free(names[0]);
    std::free(names);
    auto cert = std::make_unique<KeyDBCertRecord>();
    auto keyRecord = std::make_unique<KeyDBKeyRecord>();
    if (ZRQV30_Read_Cert_Block(2, nick.c_str(), cert.get(), 0, &code, text) != 0 ||
        ZRQV30_Read_Key_Block(nick.c_str(), 0, keyRecord.get(), 0, &code, text) != 0) {
      ADD_FAILURE() << text;
      return "";
    }
    std::ofstream out(machine_.Host("C:\\certs\\PAIR.RZB"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(cert.get()), sizeof *cert);
    out.write(reinterpret_cast<const char*>(keyRecord.get()), sizeof *keyRecord);
    return nick;
  }
};

TEST_F(ImportWizard, ItOpensOnTheFormatPageAndBackShowsTheIntroductionWithNextAlone) {
  op.OnSheetPage(5008, [](Win& w) {
    EXPECT_TRUE(w.Checked(3109));
    EXPECT_TRUE(w.Enabled(3111));
    EXPECT_FALSE(w.Enabled(3124));
    EXPECT_TRUE(w.Checked(3124));
    w.Click(IDC_PS_BACK);
  });
  op.OnSheetPage(5009, [](Win& w) {
    EXPECT_TRUE(wizardtest::PanelShowsPicture(HWND(SendMessageA(w.hwnd, PSM_GETCURRENTPAGEHWND, 0, 0)), 3162));
    EXPECT_TRUE(w.Enabled(IDC_PS_NEXT));
    EXPECT_FALSE(w.Enabled(IDC_PS_BACK));
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -2);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// The format radios by the keyboard, as by the mouse: the arrow keys move
// the choice between them with its controls, Tab leaves for the file row.
TEST_F(ImportWizard, TheArrowKeysChooseTheFormatAsAClickDoes) {
  op.OnSheetPage(5008, [](Win& w) {
    ASSERT_EQ(w.FocusId(), 3109);
    w.Key(VK_DOWN);
    EXPECT_EQ(w.FocusId(), 3110);
    EXPECT_TRUE(w.Checked(3110));
    EXPECT_FALSE(w.Checked(3109));
    EXPECT_TRUE(w.Enabled(3124)) << "the DER pair's parts";
    EXPECT_FALSE(w.Enabled(3111)) << "the PKCS #12 file";
    w.Key(VK_UP);
    EXPECT_EQ(w.FocusId(), 3109);
    EXPECT_TRUE(w.Checked(3109));
    EXPECT_TRUE(w.Enabled(3111));
    EXPECT_FALSE(w.Enabled(3124));
    w.Key(VK_TAB);
    EXPECT_EQ(w.FocusId(), 3111);
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -2);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// A sheet that is gone before its creation ends (here: destroyed right after
// its WM_INITDIALOG) was never run, so nothing was imported.
HHOOK g_importSheetKiller = 0;
LRESULT CALLBACK DestroySheetAfterInit(int code, WPARAM wp, LPARAM lp) {
  const auto* ret = reinterpret_cast<const CWPRETSTRUCT*>(lp);
  if (code == HC_ACTION && ret->message == WM_INITDIALOG && !(GetWindowLongA(ret->hwnd, GWL_STYLE) & WS_CHILD))
    DestroyWindow(ret->hwnd);
  return CallNextHookEx(g_importSheetKiller, code, wp, lp);
}

TEST_F(ImportWizard, ASheetThatCannotBeMadeIsAFailureNotAnImport) {
  g_importSheetKiller = SetWindowsHookExA(WH_CALLWNDPROCRET, &DestroySheetAfterInit, 0, GetCurrentThreadId());
  ASSERT_TRUE(g_importSheetKiller);
  const int result = ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0);
  UnhookWindowsHookEx(g_importSheetKiller);
  EXPECT_EQ(result, -1);
}

// Every text the two wizards show has its words in both languages.
TEST_F(ImportWizard, EveryTextOfBothWizardsIsWrittenInBothLanguages) {
  const int ids[] = {1165, 1215, 1216, 1217, 1327, 1328, 1329, 1330, 1331, 1335, 1336, 1337, 1353, 1354, 1355,
                     1356, 1357, 1358, 1359, 1360, 1361, 1362, 1363, 1364, 1365, 1366, 1367, 1368, 1369, 1375,
                     1389, 1390, 1424, 10062, 10063, 10064, 10067, 10070, 10072, 10074, 10075, 10076, 10077,
                     10078, 10079, 10080, 10081, 10082, 10083, 10084, 10085, 10086, 10142, 10143, 10144, 10145,
                     10146, 10147, 10149, 10150, 10151, 10152, 10153, 10154, 10155, 10159, 10245, 10256};
  for (WORD language : {WORD(1042), WORD(1033)})
    for (int id : ids) {
      char text[1024] = "";
      ZRQV_LoadString(language, 0, id, 0, text, sizeof text);
      EXPECT_NE(text[0], 0) << "text " << id << " in language " << language;
    }
}

// Each page's checks in order, then the import to the hard disk.
TEST_F(ImportWizard, APkcs12FileComesThroughEachCheckIntoTheHardDisk) {
  const std::string path = Place(H("national").pfx);
  FormatPage("");
  Told(10079);
  FormatPage("C:\\nowhere\\kim.p12");
  op.OnMessageBox(nimui::UiText(10074), [](Win& b) {
    EXPECT_EQ(b.Caption(), nimui::UiText(1217));
    b.Click(IDOK);
  });
  FormatPage(path);
  FilePassword("");
  Told(10062);
  FilePassword("wrong");
  Told(10081);
  FilePassword(kFilePass);
  Finish();
  NewPassword();
  Told(10084);
  EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(op.HandlersLeft(), 0);
  EXPECT_EQ(Open(HardEntry("kim").second.data(), int(HardEntry("kim").second.size()), kNewPass).rc, 0);
}

// A PKCS #12 file anyone can make: kim's key labelled as lee's certificate.
// Through the wizard the key goes only with kim's certificate, which holds
// its public key; without that certificate in the file nothing opens (the
// file page tells so, and the user cancels). lee's stored entry keeps its key
// either way.
TEST_F(ImportWizard, APkcs12KeyLabelledAsAnotherCertificateIsStoredOnlyWithItsOwn) {
  const Holder &kim = H("national"), &lee = H("government");
  NewPassword();
  ASSERT_EQ(ImportFile(lee.pfx, 0), 0);
  const auto leeBefore = HardEntry("lee");
  ASSERT_NE(leeBefore.first, 0);
  ASSERT_EQ(Open(leeBefore.second.data(), int(leeBefore.second.size()), kNewPass).key, lee.rsaKey);
  // Asked only when the key is taken for lee's certificate; a user who sees
  // the same certificate offered says Yes.
  op.OnMessageBox(nimui::UiText(10178), [](Win& b) { b.Click(IDYES); }, 0).Optional("never asked for kim's own pair");

  const struct {
    const char* what;
    std::vector<const nt::IssuedCert*> certs;
    bool paired;
  } cases[] = {{"with kim's certificate", {&lee.pair, &kim.pair}, true},
               {"lee's certificate alone", {&lee.pair}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto kimBefore = HardEntry("kim");
    const Bytes file = nt::MislabelledPfx(kim.pair, lee.pair, c.certs, kFilePass);
    ASSERT_FALSE(file.empty());
    const std::string path = "C:\\certs\\mislabelled.p12";
    fs::create_directories(machine_.Host(path).parent_path());
    std::ofstream(machine_.Host(path), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    FormatPage(path);
    FilePassword(kFilePass);
    if (c.paired) {
      Finish();
      NewPassword();
      Told(10084);
    } else {
      Told(10081);
      op.OnSheetPage(5010, [](Win& w) { w.Click(IDCANCEL); });
      // Reached only when the key is taken for lee's certificate.
      op.OnSheetPage(5011, [](Win& w) { w.Click(IDC_PS_FINISH); }).Optional("a pair the file does not hold");
      op.OnDialog(kNewPasswordDialog, [](Win& w) {
          w.Type(3013, kNewPass);
          w.Type(3014, kNewPass);
          w.Click(IDOK);
        }).Optional("a pair the file does not hold");
      op.OnMessageBox(nimui::UiText(10084), [](Win& b) { b.Click(IDOK); }).Optional("a pair the file does not hold");
    }
    EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), c.paired ? 0 : -2);
    EXPECT_EQ(HardEntry("lee"), leeBefore) << "lee's entry is untouched";
    const auto stored = HardEntry("kim");
    if (c.paired) {
      EXPECT_EQ(op.HandlersLeft(), 0);
      EXPECT_EQ(kimBefore.first, 0);
      EXPECT_NE(stored.first, 0) << "kim's certificate is stored with the key";
      const Opened o = Open(stored.second.data(), int(stored.second.size()), kNewPass);
      EXPECT_EQ(o.rc, 0);
      EXPECT_EQ(o.key, kim.rsaKey);
    } else {
      EXPECT_EQ(stored, kimBefore) << "nothing is stored";
    }
  }
}

// A path in an existing folder passes the format page even when the file is
// missing; the password check then fails.
TEST_F(ImportWizard, AMissingFileInAnExistingFolderFailsAtThePassword) {
  Place(H("national").pfx);
  FormatPage("C:\\certs\\none.p12");
  FilePassword(kFilePass);
  Told(10081);
  op.OnSheetPage(5010, [](Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -2);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// With the secure-keystroke vendor of option 4 the file password is what the
// vendor hands out, never the control's text; after a refusal the entry is
// emptied, focused and registered with the vendor again.
TEST_F(ImportWizard, TheFilePasswordComesThroughTheKeystrokeVendor) {
  const fs::path vendor = machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libjrsoftcp.so");
  fs::create_directories(vendor.parent_path());
  fs::copy_file(nt::BuildFakesDir() / "libfake_jrsoftcp.so", vendor, fs::copy_options::overwrite_existing);
  const fs::path log = dir_.path() / "calls.log";
  nt::ScopedEnv logged("NIMBRA_FAKE_LOG", log.string().c_str());
  nt::ScopedEnv handed("NIMBRA_FAKE_GetClientCertPassword_OUT", "wrong");
  EnableSecKeyStroke("", 4);
  auto registrations = [&] { return nimbra::test::CountInCallLog(log, "RegisterWith"); };
  FormatPage(Place(H("national").pfx));
  FilePassword(kFilePass);  // typed, but the vendor hands out "wrong"
  Told(10081);
  op.OnSheetPage(5010, [&](Win& w) {
    EXPECT_EQ(w.Text(3115), "");
    EXPECT_EQ(w.FocusId(), 3115);
    EXPECT_EQ(registrations(), 2u) << "at the page's start and after the refusal";
    setenv("NIMBRA_FAKE_GetClientCertPassword_OUT", kFilePass, 1);
    w.Click(IDC_PS_NEXT);
  });
  op.OnSheetPage(5011, [&](Win& w) {
    EXPECT_STREQ(nimui::ImportState().filePassword, kFilePass);
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -2);
  EXPECT_EQ(op.HandlersLeft(), 0);
  ReleaseSecKeyStroke();
  EnableSecKeyStroke(nullptr, -1);
}

// With only the KM part, the sign rows are refused and the default names fill
// the KM rows alone.
TEST_F(ImportWizard, KmOnlyRefusesTheSignRowsAndFillsOnlyTheKmDefaults) {
  fs::create_directories(machine_.Host("C:\\der\\x").parent_path());
  op.OnSheetPage(5008, [](Win& w) {
    w.Click(3110);
    w.Click(3124);  // sign off
    w.Click(IDC_PS_NEXT);
  });
  Told(10078);  // no part chosen
  op.OnSheetPage(5008, [](Win& w) {
    EXPECT_TRUE(w.Checked(3110));
    w.Click(3116);  // KM on
    w.Click(IDC_PS_NEXT);
  });
  Told(10083);
  // The folder browser starts in the current folder.
  const fs::path saved = fs::current_path();
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\der"));
  op.OnFolderDialog([](Win& w) { w.Click(IDOK); });
  op.OnSheetPage(5010, [](Win& w) {
    EXPECT_FALSE(w.Enabled(3115));
    EXPECT_TRUE(w.Enabled(3128));
    w.Select(3128, 0);
    EXPECT_EQ(w.ListSel(3128), 2);
    w.Click(3152);
    // The rows' pictures: a certificate and a key, 20 pixels each.
    HIMAGELIST images = HIMAGELIST(SendMessageA(w.Item(3144), LVM_GETIMAGELIST, LVSIL_SMALL, 0));
    EXPECT_EQ(ImageList_GetImageCount(images), 2);
    auto list = w.ReadList(3144);
    ASSERT_EQ(list.rows.size(), 4u);
    EXPECT_EQ(list.rows[0].cells[1], "");
    EXPECT_EQ(list.rows[1].cells[1], "");
    EXPECT_EQ(list.rows[2].cells[1], "C:\\der\\kmCert.der");
    EXPECT_EQ(list.rows[3].cells[1], "C:\\der\\kmPri.key");
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -2);
  fs::current_path(saved);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// An import file over the limit, just over or a sparse 1.5 GiB one, is
// refused with a box that says so on every road the dialogs read one: the
// wizard's PKCS #12 page, its DER rows, the import itself (a file that grew
// after the page) and the selection's find button. None of them holds it.
TEST_F(ImportWizard, AnImportFileOverTheLimitIsRefusedWithABoxWithoutBeingHeld) {
  const std::string big = "C:\\certs\\big.p12", bigDer = "C:\\der\\signCert.der";
  const fs::path host = machine_.Host(big), hostDer = machine_.Host(bigDer);
  fs::create_directories(host.parent_path());
  fs::create_directories(hostDer.parent_path());
  machine_.PutFile("C:\\der\\signPri.key", "a key");
  const fs::path saved = fs::current_path();
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\der"));  // where the rows' folder dialog starts
  const struct {
    const char* what;
    std::uintmax_t size;
  } rows[] = {{"just over the limit", nimui::kImportFileMax + 1}, {"a sparse 1.5 GiB file", std::uintmax_t(3) << 29}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const fs::path& file : {host, hostDer}) {
      std::ofstream(file, std::ios::binary | std::ios::trunc).put('0');
      fs::resize_file(file, row.size);
    }
    nt::HeapPeak peak;

    // The wizard's PKCS #12 page.
    FormatPage(big);
    FilePassword("password");
    Told(10126);
    op.OnSheetPage(5010, [](Win& w) { w.Click(IDCANCEL); });
    EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -2);
    EXPECT_EQ(op.HandlersLeft(), 0);

    // The wizard's DER rows (the signing pair, their default names).
    op.OnSheetPage(5008, [](Win& w) {
      w.Click(3110);
      w.Click(IDC_PS_NEXT);
    });
    op.OnFolderDialog([](Win& w) { w.Click(IDOK); });
    op.OnSheetPage(5010, [](Win& w) {
      w.Click(3152);
      w.Click(IDC_PS_NEXT);
    });
    op.OnMessageBox(nimui::UiText(10126) + "\n" + bigDer, [](Win& b) { b.Click(IDOK); });
    op.OnSheetPage(5010, [](Win& w) { w.Click(IDCANCEL); });
    EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -2);
    EXPECT_EQ(op.HandlersLeft(), 0);

    // The import itself, as a PKCS #12 file and as a DER row.
    auto& s = nimui::ImportState();
    s.location = 0;
    s.format = nimui::kImportPfx;
    std::snprintf(s.path, sizeof s.path, "%s", big.c_str());
    std::snprintf(s.filePassword, sizeof s.filePassword, "password");
    char error[nimui::kImportErrorBytes] = "";
    EXPECT_EQ(nimui::ImportPFX(error), KTO_ERR_IO_TOO_LARGE);
    EXPECT_EQ(std::string(error), nimui::UiText(10126));
    s.format = nimui::kImportDer;
    s.parts = nimui::kImportSign;
    std::snprintf(s.derPaths[0], 260, "%s", big.c_str());
    std::snprintf(s.derPaths[1], 260, "%s", big.c_str());
    error[0] = '\0';
    EXPECT_EQ(nimui::ImportPFX(error), KTO_ERR_IO_TOO_LARGE);
    EXPECT_EQ(std::string(error), nimui::UiText(10126));
    nimui::ZeroImportState();

    // The find button's file.
    CertKeyDerData* found = nullptr;
    EXPECT_EQ(nimui::CertFindPFX("password", big.c_str(), nullptr, &found), KTO_ERR_IO_TOO_LARGE);
    EXPECT_EQ(found, nullptr);

    EXPECT_LT(peak.Growth(), size_t(32) << 20) << nt::HeapPeak::Method();
    EXPECT_EQ(HardEntry("kim").first, 0);
  }
  fs::current_path(saved);
  for (const fs::path& file : {host, hostDer}) {
    std::error_code gone;
    fs::remove(file, gone);
    EXPECT_FALSE(gone) << gone.message();
  }
}

// A key-pair file: its password is not checked on the file page; it is
// appended to the key database, and a stored nick name is replaced only on
// Yes, whole or not at all: a write that fails anywhere in the replacement
// (the old record deleted, the new certificate or key appended) leaves the
// database as it was.
TEST_F(ImportWizard, AKeyPairFileGoesToTheKeyDatabaseAndReplacesOnlyOnYesWholeOrNotAtAll) {
  const Holder& h = H("own");
  const fs::path p8 = dir_.path() / "own.p8";
  ASSERT_EQ(nt::RunProgram({"openssl", "pkcs8", "-topk8", "-in", h.pair.key_pem.string(), "-v2", "aes-128-cbc",
                            "-outform", "DER", "-out", p8.string(), "-passout", std::string("pass:") + kFilePass}),
            0);
  const std::string nick = StorePairAndFile(h, nt::ReadBytes(p8), kFilePass);
  ASSERT_FALSE(nick.empty());
  std::ofstream(machine_.Host("C:\\certs\\short.rzb"), std::ios::binary) << "short";
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(ZRQV30_Delete_Cert(2, nick.c_str(), 0, &code, text), 0) << text;
  ASSERT_EQ(ZRQV30_Delete_Key(nick.c_str(), 0, &code, text), 0) << text;

  ASSERT_EQ(KeyDbCount(), 0);

  struct Run {
    const char* file;
    int answer;  // to 10086, 0 when not asked
    int result;
  } runs[] = {
      {"C:\\certs\\PAIR.RZB", 0, 0},
      {"C:\\certs\\PAIR.RZB", IDNO, -1},
      {"C:\\certs\\PAIR.RZB", IDYES, 0},
      {"C:\\certs\\short.rzb", 0, -1},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(std::string(r.file) + " answer " + std::to_string(r.answer));
    FormatPage(r.file);
    FilePassword("not checked");
    Finish();
    if (r.answer) {
      const int answer = r.answer;
      op.OnMessageBox(nimui::UiText(10086), [answer](Win& b) { b.Click(answer); });
    }
    Told(r.result == 0 ? 10084 : 10085);
    EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), r.result);
    EXPECT_EQ(op.HandlersLeft(), 0);
    EXPECT_EQ(KeyDbCount(), 1);
  }

  const char* dbDir = ZRQV30_Get_Key_DB_Directory();
  ASSERT_NE(dbDir, nullptr);
  const fs::path db = machine_.Host(std::string(dbDir) + "x").parent_path();
  const auto before = nimbra::test::TreeBytes(db);
  // Bytes the disk takes before it is full: none, inside the certificate
  // file, past it into the key file: the two files change as one.
  for (long long room : {0LL, 8LL, 5262LL, 7000LL}) {
    SCOPED_TRACE(room);
    FormatPage("C:\\certs\\PAIR.RZB");
    FilePassword("not checked");
    Finish();
    op.OnMessageBox(nimui::UiText(10086), [](Win& b) { b.Click(IDYES); });
    Told(10085);
    {
      nimbra::test::ScopedWriteFault full({0, room, false});
      EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -1);
    }
    EXPECT_EQ(op.HandlersLeft(), 0);
    EXPECT_EQ(nimbra::test::TreeBytes(db), before);
  }
}

// A key-pair file's records are judged by its certificate: jung's
// certificate with a key record carrying choi's key id, or under choi's nick
// name, imports nothing and choi's entry keeps its certificate and key.
TEST_F(ImportWizard, AKeyPairFileWhoseRecordsNameAnotherEntryIsRefused) {
  // jung's records; jung's entry then removed, so only the file holds them.
  const std::string jung = StorePairAndFile(H("private"), {1, 2, 3, 4}, "");
  ASSERT_FALSE(jung.empty());
  const Bytes jungFile = nt::ReadBytes(machine_.Host("C:\\certs\\PAIR.RZB"));
  ASSERT_EQ(ZRQV30_Delete_Cert(2, jung.c_str(), 0, nullptr, nullptr), 0);
  ASSERT_EQ(ZRQV30_Delete_Key(jung.c_str(), 0, nullptr, nullptr), 0);
  const std::string choi = StorePairAndFile(H("own"), {5, 6, 7, 8}, "");
  ASSERT_FALSE(choi.empty());
  const Bytes choiFile = nt::ReadBytes(machine_.Host("C:\\certs\\PAIR.RZB"));
  ASSERT_EQ(jungFile.size(), sizeof(KeyDBCertRecord) + sizeof(KeyDBKeyRecord));
  ASSERT_EQ(choiFile.size(), jungFile.size());

  const size_t keyAt = sizeof(KeyDBCertRecord);
  Bytes otherId = jungFile, otherNick = jungFile;
  std::copy_n(choiFile.begin() + keyAt, 16, otherId.begin() + keyAt);  // the key record's id
  for (size_t at : {offsetof(KeyDBCertRecord, szNick), keyAt + offsetof(KeyDBKeyRecord, szNick)})
    std::copy_n(choiFile.begin() + long(at), 128, otherNick.begin() + long(at));
  const char* dbDir = ZRQV30_Get_Key_DB_Directory();
  ASSERT_NE(dbDir, nullptr);
  const fs::path db = machine_.Host(std::string(dbDir) + "x").parent_path();
  const auto before = nt::TreeBytes(db);
  const struct {
    const char* what;
    const Bytes& file;
  } cases[] = {{"choi's key id", otherId}, {"choi's nick name", otherNick}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(machine_.Host("C:\\certs\\FORGED.RZB"), std::ios::binary)
        .write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
    FormatPage("C:\\certs\\FORGED.RZB");
    FilePassword("not checked");
    Finish();
    // Asked only if the records were taken for choi's: No keeps the entry then too.
    op.OnMessageBox(nimui::UiText(10086), [](Win& b) { b.Click(IDYES); }).Optional("asked before the check only");
    Told(10085);
    EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_TRUE(nt::TreeBytes(db) == before) << "the key database changed";
  }
}

// Another window requests a certificate while this one asks whether to
// replace the stored entry, and the replacement then fails (a full disk): the
// other window's key stays in the key database, whether the key file held the
// entry's key or did not exist before that request made it.
TEST_F(ImportWizard, AKeyAnotherProcessCommitsDuringTheQuestionStaysWhenTheImportFails) {
  // Stored as given: the key bytes do not matter here.
  ASSERT_FALSE(StorePairAndFile(H("own"), {1, 2, 3, 4}, "").empty());
  const fs::path keyFile = machine_.Host("C:\\kdb\\key.db");
  const unsigned char otherId[16] = {0x42};
  for (bool keyFileThere : {true, false}) {
    SCOPED_TRACE(keyFileThere ? "the key file held the entry's key" : "no key file before");
    if (!keyFileThere) fs::remove(keyFile);
    std::optional<nt::ScopedWriteFault> full;
    FormatPage("C:\\certs\\PAIR.RZB");
    FilePassword("not checked");
    Finish();
    op.OnMessageBox(nimui::UiText(10086), [&](Win& b) {
      const auto other = nt::InProcessesAtOnce(1, [&](int) {
        return ZRQV30_Write_Key(otherId, "-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\nother\n", nullptr, 0, nullptr,
                                nullptr) == 0
                   ? 0
                   : 1;
      });
      EXPECT_EQ(other, std::vector<int>{0});
      full.emplace(plat::WriteFault{0, -1, true});
      b.Click(IDYES);
    });
    Told(10085);
    EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -1);
    full.reset();
    EXPECT_EQ(op.HandlersLeft(), 0);
    char* kept = ZRQV30_Read_Key(reinterpret_cast<const char*>(otherId), 1, 0, nullptr, nullptr);
    EXPECT_NE(kept, nullptr) << "the other process's key";
    std::free(kept);
    EXPECT_EQ(ZRQV30_Delete_Key("", 0, nullptr, nullptr), 0);
  }
}

#ifdef NIMBRA_UAC_BROKER
// Windows 7 at medium integrity: a national 2,048-bit key goes to the
// profile's store (type 5) in this process; other types go through the real
// elevated broker.
class CertImportBroker : public CertImport {
 protected:
  CertImportBroker() : CertImport({.os = nt::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}) {}
  void SetUp() override {
    CertImport::SetUp();
    // The broker keeps the key database in its default folder: so does this process here.
    ASSERT_EQ(ZRQV30_Set_Key_DB_Directory(""), 0);
    fs::create_directories(machine_.Host("C:\\TarvokSSL\\Key\\x").parent_path());
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nt::BuildBinDir() / "uacsvr");
    machine_.config().integrity = plat::kIntegrityMedium;
    machine_.Apply();
    ASSERT_TRUE(CheckVista(1));
  }
};

TEST_F(CertImportBroker, TheNationalKeyGoesToTheProfileAndAGovernmentKeyThroughTheBroker) {
  NewPassword();
  ASSERT_EQ(ImportFile(H("national").pfx, 0), 0);
  auto [type, key] = HardEntry("kim");
  EXPECT_EQ(type, 5);
  EXPECT_EQ(Open(key.data(), int(key.size()), kNewPass).key, H("national").rsaKey);

  NewPassword();
  ASSERT_EQ(ImportFile(H("government").pfx, 0), 0);
  auto [gtype, gkey] = HardEntry("lee");
  EXPECT_EQ(gtype, 3);
  Opened o = Open(gkey.data(), int(gkey.size()), kNewPass);
  EXPECT_EQ(o.pbe, KTO_PBE_P12_SHA1_DES3);
  EXPECT_EQ(o.key, H("government").rsaKey);

  // The package's own CA into the key database through the broker.
  NewPassword();
  ASSERT_EQ(ImportFile(H("own").pfx, 0), 0);
  EXPECT_EQ(KeyDbCount(), 1);
  EXPECT_EQ(op.HandlersLeft(), 0);
}
#endif

// A key's random value (the identity check's input) survives an export and an
// import: the exported file keeps the attribute and the stored key too.
TEST_F(CertImport, AKeysRandomValueSurvivesExportAndImport) {
  const Holder& h = H("national");
  const fs::path plain = dir_.path() / "plain.p8";
  ASSERT_EQ(nt::RunProgram({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", h.pair.key_pem.string(), "-outform", "DER",
                            "-out", plain.string()}),
            0);
  const Bytes der = nt::ReadBytes(plain);
  const Bytes random(20, 0x5a);
  KTO_ENC_PRIVKEY_INFO info{};
  KTO_BIN in{uint32_t(der.size()), const_cast<uint8_t*>(der.data())};
  ASSERT_EQ(KTO_PKCS8_DecodePrivKeyInfo(&info, &in), 0);
  info.vidRandom = KTO_BIN_New();
  ASSERT_EQ(KTO_BIN_Set(info.vidRandom, random.data(), uint32_t(random.size())), 0);
  info.pbeAlg = KTO_PBE_PBES2;
  info.cipherCode = KTO_PBES2_AES256;
  tarvok::OwnedBin encrypted;
  KTO_BIN pw{uint32_t(std::strlen(kFilePass)), reinterpret_cast<uint8_t*>(const_cast<char*>(kFilePass))};
  ASSERT_EQ(KTO_PKCS8_EncodeEncPrivKeyInfo(encrypted.get(), &info, &pw), 0);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);

  CertKeyDerData d{};
  d.pCert = const_cast<uint8_t*>(h.pair.der.data());
  d.nCertLen = int32_t(h.pair.der.size());
  d.pKey = encrypted.get()->data;
  d.nKeyLen = int32_t(encrypted.get()->length);
  fs::create_directories(machine_.Host("C:\\out\\x").parent_path());
  ASSERT_EQ(nimui::ExportPFX(&d, kFilePass, "C:\\out\\random.pfx", kFilePass, nimui::kExportSign), 0);

  NewPassword();
  ASSERT_EQ(ImportFile(machine_.Host("C:\\out\\random.pfx").string(), 0), 0);
  const Bytes stored = HardEntry("kim").second;
  KTO_BIN s{uint32_t(stored.size()), const_cast<uint8_t*>(stored.data())};
  KTO_BIN np{uint32_t(std::strlen(kNewPass)), reinterpret_cast<uint8_t*>(const_cast<char*>(kNewPass))};
  ASSERT_EQ(KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &s, &np), 0);
  ASSERT_NE(info.vidRandom, nullptr);
  EXPECT_EQ(Bytes(info.vidRandom->data, info.vidRandom->data + info.vidRandom->length), random);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
}

// A subject that would lead the store's folder out of it is refused by the
// writer; nothing is written outside the store.
TEST_F(CertImport, ASubjectThatWouldLeaveTheStoreIsRefused) {
  nt::IssuedCert evil = GetPki().cas.at("national")->Issue("/C=KR/O=yessign/CN=a\\/..\\/..\\/..\\/x");
  ASSERT_FALSE(evil.der.empty());
  const fs::path pfx = dir_.path() / "evil.p12";
  ASSERT_EQ(nt::ExportPfx(pfx, evil, kFilePass), "");
  NewPassword();
  EXPECT_NE(ImportFile(pfx.string(), 0), 0);
  EXPECT_FALSE(fs::exists(machine_.Host("C:\\x")));
  EXPECT_FALSE(fs::exists(machine_.Host("C:\\Program Files\\x")));
  EXPECT_EQ(HardDn("a/../../../x"), "");
}

// A DER pair for a PKCS#11 token asks the key password first: a cancelled
// prompt and a password the key refuses end with the texts of 162 and 128,
// before the token is opened, and the context copy is zeroed either way.
TEST_F(CertImport, ADerPairForATokenTellsACancelledOrRefusedKeyPassword) {
  const fs::path key = PutDerPair(H("national"));
  ASSERT_FALSE(key.empty());
  struct Row {
    const char* typed;  // null: cancelled
    int code;
  } rows[] = {{nullptr, 162}, {"not the key password", 128}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    KTO_PKCS11_CTX ctx{};
    std::snprintf(ctx.szPin, sizeof ctx.szPin, "1234");
    ZRGUI_SetP11Ctx(&ctx);
    auto& s = nimui::ImportState();
    s.format = nimui::kImportDer;
    s.parts = nimui::kImportSign;
    s.location = 8;
    std::snprintf(s.derPaths[0], 260, "C:\\der\\signCert.der");
    std::snprintf(s.derPaths[1], 260, "C:\\der\\signPri.key");
    const char* typed = r.typed;
    op.OnDialog(kSinglePasswordDialog, [typed](Win& w) {
      if (!typed) return void(w.Click(IDCANCEL));
      w.Type(3013, typed);
      w.Click(IDOK);
    });
    char error[1024] = "", expected[1024] = "";
    EXPECT_EQ(nimui::ImportPFX(error), -1);
    ZRQV_SetErrCodeMsg(r.code, nullptr, nullptr, expected);
    EXPECT_STREQ(error, expected);
    const KTO_PKCS11_CTX& copy = nimui::ImportP11Context();
    EXPECT_EQ(copy.szPin[0], 0);
    EXPECT_EQ(op.HandlersLeft(), 0);
  }
}

// No freed block keeps the file password, the new password or the opened key.
TEST_F(CertImport, LeavesNoFreedCopyOfThePasswordsOrTheKey) {
  if (!nt::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  static char slice[32];
  std::memcpy(slice, H("national").rsaKey.data() + 300, sizeof slice);
  for (std::string_view secret :
       {std::string_view(kFilePass), std::string_view(kNewPass), std::string_view(slice, sizeof slice)}) {
    SCOPED_TRACE(secret.size());
    const std::string path = Place(H("national").pfx);
    size_t hits = 0, size = 0;
    {
      NewPassword();
      nt::FreeChecker check(secret);
      auto& s = nimui::ImportState();
      s.format = nimui::kImportPfx;
      s.parts = nimui::kImportSign;
      s.location = 0;
      std::snprintf(s.path, sizeof s.path, "%s", path.c_str());
      std::snprintf(s.filePassword, sizeof s.filePassword, "%s", kFilePass);
      char error[1024] = "";
      EXPECT_EQ(nimui::ImportPFX(error), 0);
      hits = check.hits();
      size = check.first_hit_size();
    }
    EXPECT_EQ(hits, 0u) << "first block of " << size << " bytes";
    char text[1024];
    int code;
    ZRQV_DeleteCertKeyFromHard(HardDn("kim").c_str(), nullptr, &code, text);
  }
}

}  // namespace
