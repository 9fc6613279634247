// The setup program run for real on a fresh scratch machine (Windows 7) from
// an install folder made at test time: the full install compared with the
// tree and registry it must leave, the installed controls at work, the
// uninstall that keeps only the kept items, and the failures with their boxes
// answered over the window bus.
#include <gtest/gtest.h>
#include <plat/com_inproc.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/test_operator.h>

#include <TabrinControl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "setup.h"
#include "setup_modules.h"
#include "small_bmp.h"
#include "tables.h"
#include "write_fault.h"

namespace fs = std::filesystem;
using plat::testop::RemoteDialog;

namespace {

constexpr const char* kHere = "C:\\setup";
constexpr const char* kMaker = "C:\\Program Files\\Brenmoor";
constexpr const char* kD = "C:\\Program Files\\Brenmoor\\TarvokVelmora";
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarvokVelmora";
constexpr const char* kViewerClass = "CLSID\\{0002F5D3-333A-4073-BC2E-7CDFD9FB83C3}";
constexpr const char* kPageSetupClass = "CLSID\\{984F2926-34EA-4C9F-8EC8-5CB5EA8F1263}";
constexpr uint32_t kBoxMs = 60000;  // bounds a hang only

// A registry value as text: "<no key>", "<no value>" or the text.
std::string Value(HKEY root, const std::string& sub, const char* name = nullptr) {
  HKEY k = 0;
  if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[1024] = {};
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(buf, strnlen(buf, size)) : "<no value>";
}

class SetupProgram : public ::testing::Test {
 protected:
  void TearDown() override { plat::testop::OfferDialogsOnBus(false); }

  // A fresh Windows 7 machine; the setup asks for high integrity itself.
  void MakeMachine(DWORD integrity = plat::kIntegrityMedium, const std::string& elevation = "grant") {
    nimbra::test::MachineSpec spec;
    spec.os = nimbra::test::MachineSpec::Os::Win7;
    spec.integrity = integrity;
    spec.elevation = elevation;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
  }

  // The install folder: with real modules the built ones (the controls need
  // their neighbours), else placeholders but for the four controls.
  void MakeInstallFolder(bool real_modules = true) {
    std::map<std::string, std::string> built(std::begin(kBuiltModules), std::end(kBuiltModules));
    const std::set<std::string> controls = {"QMRCtrl", "QMRCtrl_Type1", "npQMRplugin", "TabrinControl"};
    for (const char* row : qmrsetup::kInstallTable) {
      const std::string file = qmrsetup::ModuleFile(row);
      const std::string stem = std::string(row).substr(0, std::string(row).rfind('.'));
      const fs::path to = machine_->Host(std::string(kHere) + "\\" + file);
      auto it = built.find(stem);
      if (it != built.end() && (real_modules || controls.count(stem)))
        fs::copy_file(it->second, to, fs::copy_options::overwrite_existing);
      else
        machine_->PutFile(std::string(kHere) + "\\" + file, "placeholder " + std::string(row));
    }
    Put("QMJ.cfg", "[viewer]\nlog=0\n");
    Put("banner.bmp", SmallBmp());
    Put("topimg.bmp", SmallBmp());
    Put("CertStorage\\ca\\ca.der", "0\x82");
    Put("default\\index.html", "<html></html>");
    Put("default\\img\\logo.gif", "GIF89a");
    fs::copy_file(nimbra::test::BuildBinDir() / "QMRSetup", machine_->Host(std::string(kHere) + "\\QMRSetup.exe"));
  }
  void Put(const std::string& rel, const std::string& bytes) { machine_->PutFile(std::string(kHere) + "\\" + rel, bytes); }

  // Runs the installed-from folder's program; boxes, when any, are answered
  // by `answer` on a thread of the test.
  int Run(std::vector<std::string> args, const std::function<void()>& answer = {}) {
    std::thread t;
    if (answer) {
      plat::testop::OfferDialogsOnBus(true);
      t = std::thread(answer);
    }
    args.insert(args.begin(), machine_->Host(std::string(kHere) + "\\QMRSetup.exe").string());
    const int rc = nimbra::test::RunProgram(args, nullptr, machine_->Host(kHere));
    if (t.joinable()) t.join();
    plat::testop::OfferDialogsOnBus(false);
    return rc;
  }
  static void Answer(const char* caption, int button) {
    auto box = RemoteDialog::Wait(caption, kBoxMs);
    ASSERT_TRUE(box) << caption;
    EXPECT_TRUE(box->Click(button));
  }

  // Every entry below a folder, relative, folders with a trailing '/'.
  std::set<std::string> Tree(const std::string& winpath) {
    std::set<std::string> out;
    const fs::path root = machine_->Host(winpath);
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      std::string rel = fs::relative(e.path(), root).string();
      out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
  }
  bool Exists(const std::string& winpath) { return fs::exists(machine_->Host(winpath)); }

  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
};

std::set<std::string> InstalledTree() {
  std::set<std::string> t = {"CertStorage/", "CertStorage/ca/", "CertStorage/ca/ca.der", "QMJ/", "QMJ/Log/",
                             "QMJ/default/", "QMJ/default/index.html", "QMJ/default/img/", "QMJ/default/img/logo.gif",
                             "QMJ/default_E/", "QMJ/Download/", "QMJ/Download/Default/",
                             "QMJ/Download/Default/banner.bmp", "TarvokVelmora/", "TarvokVelmora/QMRSetup.exe",
                             "TarvokVelmora/conf/", "TarvokVelmora/conf/QMJ.cfg"};
  for (const char* row : qmrsetup::kInstallTable) t.insert("TarvokVelmora/" + qmrsetup::ModuleFile(row));
  return t;
}
const std::set<std::string> kKeptTree = {"CertStorage/", "CertStorage/ca/", "CertStorage/ca/ca.der", "TarvokVelmora/",
                                         "TarvokVelmora/QMRSetup.exe"};

std::string Today() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  char d[16];
  snprintf(d, sizeof d, "%4d%02d%02d", st.wYear, st.wMonth, st.wDay);
  return d;
}

// The program asks for high integrity: the medium caller's run starts itself
// again elevated. Everything lands, the controls work from D, and the
// uninstall leaves only what it keeps.
TEST_F(SetupProgram, AFullSilentInstallLandsWholeWorksFromTheInstallFolderAndUninstallsToTheKeptItems) {
  MakeMachine();
  MakeInstallFolder();
  ASSERT_EQ(Run({"-s", "-i", "c"}), 0);

  EXPECT_EQ(Tree(kMaker), InstalledTree());
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayName"), "TarvokVelmora");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString"), std::string(kD) + "\\QMRSetup.exe -ui");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "InstallDate"), Today());
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayVersion"), "2.9.2.0");
  EXPECT_NE(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "Publisher"), "<no value>");
  EXPECT_NE(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "URLInfoAbout"), "<no value>");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kViewerClass), "VelmoraViewerCtrl Class");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::string(kViewerClass) + "\\InprocServer32").rfind(kD, 0), 0u);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kPageSetupClass), "TabrinElevation Class");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::string(kPageSetupClass) + "\\InprocServer32").rfind(kD, 0), 0u);
#ifdef SETUP_HAVE_PLUGIN
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SOFTWARE\\MozillaPlugins\\@brenmoor.co.kr/npQMRplugin", "Path").rfind(kD, 0), 0u);
#endif

  {
    // The viewer control, found by its ProgID, loads its neighbours from D.
    CLSID viewer{};
    ASSERT_EQ(CLSIDFromProgID(u"QMViewer.VelmoraViewer", &viewer), S_OK);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A neighbour this process loaded already (this case run before, on its
    // own machine) answers first, as on Windows: the folder is seen only in
    // a process that has none.
    auto loaded_from = [] {
      std::ifstream maps("/proc/self/maps");
      std::string line, from;
      while (std::getline(maps, line))
        if (line.find("/libQMRLib.so") != std::string::npos) from = line.substr(line.find('/'));
      return from;
    };
    const bool loaded_before = !loaded_from().empty();
    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(&viewer, CLSCTX_INPROC_SERVER, nullptr, &IID_IClassFactory, reinterpret_cast<void**>(&f)),
              S_OK);
    if (!loaded_before) {
      EXPECT_EQ(loaded_from(), machine_->Host(std::string(kD) + "\\libQMRLib.so").string());
    }
    f->Release();

    // The page-setup class through the elevation moniker: a medium page
    // changes and restores the page setup by the installed library.
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\PageSetup", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, "header", 0, REG_SZ, reinterpret_cast<const BYTE*>("&w"), 3);
    RegCloseKey(k);
    HMODULE proxy = LoadLibraryA((std::string(kD) + "\\TabrinControl.dll").c_str());  // its proxy for this caller
    ASSERT_NE(proxy, HMODULE(0));
    BIND_OPTS3 opts{};
    opts.cbStruct = sizeof opts;
    opts.dwClassContext = CLSCTX_LOCAL_SERVER;
    void* p = nullptr;
    ASSERT_EQ(CoGetObject(u"Elevation:Administrator!new:{984F2926-34EA-4C9F-8EC8-5CB5EA8F1263}",
                          reinterpret_cast<BIND_OPTS*>(&opts), &IID_ITabrinElevation, &p),
              S_OK);
    auto* o = static_cast<ITabrinElevation*>(p);
    int out = 7;
    EXPECT_EQ(o->ExChangePageInfo(0.75f, 0.75f, 0.5f, 0.5f, &out), S_OK);
    EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\PageSetup", "margin_left"), "0.750000");
    EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\PageSetup", "header"), "");
    EXPECT_EQ(o->RestorePageInfo(&out), S_OK);
    EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\PageSetup", "header"), "&w");
    o->Release();
    CoUninitialize();
    FreeLibrary(proxy);
  }

  // Silent: no question, but the final box is still shown.
  ASSERT_EQ(Run({"-s", "-ui"}, [] { Answer("TarvokVelmora", IDOK); }), 0);
  EXPECT_EQ(Tree(kMaker), kKeptTree);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey), "<no key>");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kViewerClass), "<no key>");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kPageSetupClass), "<no key>");
  EXPECT_NE(Value(HKEY_CLASSES_ROOT, "CLSID"), "<no key>");
  // The plug-in's own unregistration removes nothing: the uninstall removes its key.
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SOFTWARE\\MozillaPlugins\\@brenmoor.co.kr/npQMRplugin"), "<no key>");
}

TEST_F(SetupProgram, WithoutTheFullOptionOnlyTheFrameIsInstalledAndNoVersionIsWritten) {
  MakeMachine();
  MakeInstallFolder(false);
  ASSERT_EQ(Run({"-s"}), 0);
  EXPECT_EQ(Tree(kMaker), (std::set<std::string>{"CertStorage/", "CertStorage/ca/", "CertStorage/ca/ca.der", "QMJ/",
                                                 "QMJ/Log/", "QMJ/Download/", "QMJ/Download/Default/",
                                                 "QMJ/Download/Default/banner.bmp", "TarvokVelmora/",
                                                 "TarvokVelmora/QMRSetup.exe", "TarvokVelmora/conf/",
                                                 "TarvokVelmora/conf/QMJ.cfg"}));
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kViewerClass), "<no key>");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayName"), "TarvokVelmora");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayVersion"), "<no value>");  // no version block in D
}

TEST_F(SetupProgram, AnEarlierEditionKeepsTheViewerDataAtUninstall) {
  MakeMachine();
  MakeInstallFolder(false);
  ASSERT_EQ(Run({"-s"}), 0);
  machine_->PutFile(std::string(kMaker) + "\\TarvokVelmora II\\" + qmrsetup::ModuleFile("QMJViewer2.dll"), "old");
  ASSERT_EQ(Run({"-s", "-ui"}, [] { Answer("TarvokVelmora", IDOK); }), 0);
  EXPECT_TRUE(Exists(std::string(kMaker) + "\\QMJ\\Log"));
  EXPECT_FALSE(Exists(std::string(kD) + "\\conf"));
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey), "<no key>");
}

TEST_F(SetupProgram, AnUninstallAnsweredNoChangesNothing) {
  MakeMachine();
  MakeInstallFolder(false);
  ASSERT_EQ(Run({"-s"}), 0);
  const auto before = Tree(kMaker);
  EXPECT_EQ(Run({"-ui"}, [] { Answer("TarvokVelmora", IDNO); }), 0);
  EXPECT_EQ(Tree(kMaker), before);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayName"), "TarvokVelmora");
}

TEST_F(SetupProgram, AMissingTableFileIsNamedAndNothingChanges) {
  MakeMachine();
  MakeInstallFolder(false);
  fs::remove(machine_->Host(std::string(kHere) + "\\libQMRLib.so"));
  EXPECT_EQ(Run({"-s", "-i", "c"}, [] { Answer("TarvokVelmora", IDOK); }), 255);
  EXPECT_FALSE(Exists(kMaker));
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey), "<no key>");
}

// Started where nobody can answer a box (no screen, no bus: a script over a
// remote shell), a folder without the package is named on standard error at
// once and the run ends, rather than a box nobody sees standing a minute.
TEST_F(SetupProgram, WithNobodyToAnswerAMissingPackageIsSaidAtOnce) {
  MakeMachine();
  fs::create_directories(machine_->Host(kHere));
  fs::copy_file(nimbra::test::BuildBinDir() / "QMRSetup", machine_->Host(std::string(kHere) + "\\QMRSetup.exe"));
  nimbra::test::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  {
    nimbra::test::ChildProcess p({.args = {machine_->Host(std::string(kHere) + "\\QMRSetup.exe").string(), "-i", "c", "-s"},
                                  .unset_env = {"DISPLAY", "NIMBRA_PRESENT", "NIMBRA_BUS_DIALOGS", "NIMBRA_MODAL_TIMEOUT_MS"},
                                  .cwd = machine_->Host(kHere),
                                  .stderr_file = dir.path() / "err"});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(std::chrono::seconds(120)), 255);
  }
  // Far below the minute a box nobody answers stands, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  std::ifstream in(dir.path() / "err");
  const std::string err((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(err.find("[libNimbraUtil_QM.so]"), std::string::npos) << err;
  EXPECT_FALSE(Exists(kMaker));
}

// The elevated run starts with the machine's environment: nothing its caller
// set that names code, or where code and its settings are looked for, is in
// the environment it started with (read while it shows its box).
TEST_F(SetupProgram, TheElevatedRunStartsWithNoneOfItsCallersVariables) {
  MakeMachine();
  MakeInstallFolder(false);
  fs::remove(machine_->Host(std::string(kHere) + "\\libQMRLib.so"));
  nimbra::test::TempDir planted;
  std::vector<std::unique_ptr<nimbra::test::ScopedEnv>> set;
  for (const char* name : {"OPENSSL_MODULES", "OPENSSL_CONF", "GCONV_PATH", "XDG_CONFIG_HOME", "GTK_IM_MODULE_FILE",
                           "__EGL_VENDOR_LIBRARY_FILENAMES", "NIMBRA_MODULE_PATH", "HOME", "PATH"})
    set.push_back(std::make_unique<nimbra::test::ScopedEnv>(name, (planted.path() / name).string()));
  std::string environment;
  EXPECT_EQ(Run({"-s", "-i", "c"},
                [&] {
                  auto box = RemoteDialog::Wait("TarvokVelmora", kBoxMs);
                  ASSERT_TRUE(box);
                  std::ifstream in("/proc/" + std::to_string(box->ProcessId()) + "/environ", std::ios::binary);
                  environment.assign(std::istreambuf_iterator<char>(in), {});
                  box->Click(IDOK);
                }),
            255);
  set.clear();
  EXPECT_NE(environment.find(std::string("NIMBRA_INTEGRITY=0x3000") + '\0'), std::string::npos)
      << "the box is the elevated run's";
  for (size_t from = 0, end; (end = environment.find('\0', from)) != std::string::npos; from = end + 1)
    EXPECT_EQ(environment.substr(from, end - from).find(planted.path().string()), std::string::npos)
        << environment.substr(from, end - from);
}

// A target the copy cannot write: Cancel rolls back, OK tries again.
TEST_F(SetupProgram, ACopyThatFailsAsksToRetryOrCancel) {
  MakeMachine();
  MakeInstallFolder();
  const std::string blocked = std::string(kD) + "\\" + qmrsetup::ModuleFile("QMRUI.dll");
  fs::create_directories(machine_->Host(blocked) / "in-use");
  EXPECT_EQ(Run({"-s", "-i", "c"}, [] { Answer("TarvokVelmora", IDCANCEL); }), 255);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey), "<no key>");
  EXPECT_FALSE(Exists(std::string(kMaker) + "\\QMJ"));
  EXPECT_FALSE(Exists(std::string(kD) + "\\" + qmrsetup::ModuleFile("NimbraUtil_QM.dll")));  // copied, then rolled back

  EXPECT_EQ(Run({"-s", "-i", "c"},
                [&] {
                  auto box = RemoteDialog::Wait("TarvokVelmora", kBoxMs);
                  ASSERT_TRUE(box);
                  fs::remove_all(machine_->Host(blocked));  // the file is free now
                  box->Click(IDOK);
                }),
            0);
  EXPECT_EQ(Tree(kMaker), InstalledTree());
}

TEST_F(SetupProgram, AControlThatFailsToRegisterIsReportedAndRolledBack) {
  MakeMachine();
  MakeInstallFolder();
  fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_control_failing.so",
                machine_->Host(std::string(kHere) + "\\libTabrinControl.so"), fs::copy_options::overwrite_existing);
  bool error_box = false;
  EXPECT_EQ(Run({"-s", "-i", "c"},
                [&] {
                  Answer("TarvokVelmora", IDOK);  // code 10
                  auto box = RemoteDialog::Wait("ERROR", kBoxMs);
                  error_box = box.has_value();
                  if (box) box->Click(IDOK);
                }),
            255);
  EXPECT_TRUE(error_box);
  // The three controls registered before it are unregistered again, and
  // every file and folder the run made goes.
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kViewerClass), "<no key>");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey), "<no key>");
  EXPECT_EQ(Tree(kMaker), std::set<std::string>{});
}

// A run over an earlier install that fails after copying half its files: the
// rollback puts back what it replaced and removes only what it made; the
// earlier install, its registrations and the product's data stay as they were.
TEST_F(SetupProgram, AFailedRunOverAnEarlierInstallLeavesItAsItWas) {
  MakeMachine();
  MakeInstallFolder();
  ASSERT_EQ(Run({"-s", "-i", "c"}), 0);
  machine_->PutFile(std::string(kMaker) + "\\QMJ\\Log\\viewer.log", "a day's log");
  machine_->PutFile(std::string(kMaker) + "\\QMJ\\Download\\Default\\page.html", "a page");
  const auto before = nimbra::test::TreeBytes(machine_->Host(kMaker));
  const std::string entry = Value(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString");

  // A newer package whose QMRUI module cannot be read: the copy stops there.
  Put("QMJ.cfg", "[viewer]\nlog=1\n");
  const fs::path broken = machine_->Host(std::string(kHere) + "\\" + qmrsetup::ModuleFile("QMRUI.dll"));
  fs::remove(broken);
  fs::create_directories(broken);
  EXPECT_EQ(Run({"-s", "-i", "c"}, [] { Answer("TarvokVelmora", IDCANCEL); }), 255);

  EXPECT_EQ(nimbra::test::TreeBytes(machine_->Host(kMaker)), before);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString"), entry);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kViewerClass), "VelmoraViewerCtrl Class");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kPageSetupClass), "TabrinElevation Class");
}

// A run that fails after writing the uninstall entry over an earlier one puts
// the earlier entry's values back: changed ones, and one the run would add.
TEST_F(SetupProgram, AFailedRunPutsBackTheEarlierUninstallEntrysValues) {
  MakeMachine(plat::kIntegrityHigh);  // this test writes the earlier entry itself
  MakeInstallFolder();
  ASSERT_EQ(Run({"-s", "-i", "c"}), 0);
  const char* const names[] = {"DisplayName", "Publisher", "URLInfoAbout", "InstallDate", "UninstallString"};
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  for (const char* n : names) {
    const std::string text = std::string("earlier ") + n;
    ASSERT_EQ(RegSetValueExA(k, n, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1)),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(RegDeleteValueA(k, "InstallDate"), ERROR_SUCCESS);
  RegCloseKey(k);

  // The banner cannot be copied: the run fails after the entry was written.
  const fs::path banner = machine_->Host(std::string(kHere) + "\\banner.bmp");
  fs::remove(banner);
  fs::create_directories(banner);
  EXPECT_EQ(Run({"-s", "-i", "c"}, [] { Answer("TarvokVelmora", IDOK); }), 255);

  for (const char* n : names) {
    const bool removed = std::string_view(n) == "InstallDate";
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kUninstallKey, n), removed ? "<no value>" : std::string("earlier ") + n) << n;
  }
}

TEST_F(SetupProgram, RefusedElevationChangesNothing) {
  MakeMachine(plat::kIntegrityMedium, "refuse");
  MakeInstallFolder(false);
  EXPECT_EQ(Run({"-s", "-i", "c"}), 255);
  EXPECT_FALSE(Exists(kMaker));
}

// The probe of the uninstall key fails: its box, then the end, no rollback
// (an earlier install's files stay).
TEST_F(SetupProgram, AFailedUninstallKeyProbeEndsWithoutRollback) {
  MakeMachine(plat::kIntegrityHigh);
  MakeInstallFolder(false);
  machine_->PutFile(std::string(kD) + "\\conf\\QMJ.cfg", "earlier");
  // A file where the key's folder would be: the key can be neither opened nor created.
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  const fs::path reg = machine_->root() / "registry" / "HKLM";
  fs::path uninstall;
  for (auto& e : fs::recursive_directory_iterator(reg))
    if (e.is_directory() && e.path().filename() == "Uninstall") uninstall = e.path();
  ASSERT_FALSE(uninstall.empty());
  std::ofstream(uninstall / "TarvokVelmora") << "not a key";
  EXPECT_EQ(Run({"-s", "-i", "c"}, [] { Answer("TarvokVelmora", IDOK); }), 255);
  EXPECT_TRUE(Exists(std::string(kD) + "\\conf\\QMJ.cfg"));
}

}  // namespace
