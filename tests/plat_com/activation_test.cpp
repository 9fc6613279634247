// Apartments, activation of a local server in a second process, the elevation
// moniker and the server's caller check.
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <machine_fixture.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/registry.h>

#include "child_process.h"
#include "installer.h"
#include "scoped_env.h"
#include "test_interface.h"

namespace {

using comtest::CLSID_TestSvc;
using comtest::IID_ITestSvc;
using comtest::ITestSvc;

std::filesystem::path ServerPath() { return nimbra::test::BuildBinDir() / "plat_com_test_server"; }
constexpr char16_t kElevatedTestSvc[] = u"Elevation:Administrator!new:{0B5E7D10-1A2B-4C3D-8E9F-A0B1C2D3E4F5}";
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class ComActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    comtest::Register();
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec_);
    ASSERT_TRUE(nimbra::test::InstallLocalServer(CLSID_TestSvc, ServerPath()));
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override { CoUninitialize(); }
  ITestSvc* Create() {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(&CLSID_TestSvc, nullptr, CLSCTX_LOCAL_SERVER, &IID_ITestSvc, &p), S_OK);
    return static_cast<ITestSvc*>(p);
  }
  // The server through the elevation moniker.
  static HRESULT CreateElevated(void** p) {
    BIND_OPTS3 bo{};
    bo.cbStruct = sizeof bo;
    bo.dwClassContext = CLSCTX_LOCAL_SERVER;
    return CoGetObject(kElevatedTestSvc, &bo, &IID_ITestSvc, p);
  }
  nimbra::test::MachineSpec spec_;
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
};

TEST_F(ComActivation, CallsCrossToTheServerAndBack) {
  ITestSvc* svc = Create();
  ASSERT_NE(svc, nullptr);
  BSTR in = SysAllocString(u"\xAC00z");
  BSTR out = nullptr;
  LONG r = 0;
  ASSERT_EQ(svc->Echo(in, 3, &out, &r), S_OK);
  EXPECT_EQ(r, 6);
  EXPECT_EQ(std::u16string(out, SysStringLen(out)), u"\xAC00z\xAC00z\xAC00z");
  SysFreeString(out);
  out = nullptr;
  ASSERT_EQ(svc->Echo(nullptr, 3, &out, &r), S_OK);  // a null text stays null
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out, nullptr);
  SysFreeString(in);

  VARIANT v, back;
  VariantInit(&v);
  VariantInit(&back);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
  for (int i = 0; i < 3; ++i) static_cast<BYTE*>(v.parray->pvData)[i] = BYTE(i + 1);
  LONG n = 0;
  ASSERT_EQ(svc->Reverse(v, &back, &n), S_OK);
  ASSERT_EQ(back.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(static_cast<BYTE*>(back.parray->pvData)[0], 3);
  VariantClear(&v);
  VariantClear(&back);
  EXPECT_EQ(svc->Reverse(v, &back, &n), DISP_E_TYPEMISMATCH);  // the server's HRESULT comes back
  EXPECT_EQ(svc->Fail(LONG(E_ACCESSDENIED)), E_ACCESSDENIED);

  LONG integrity = 0;
  ASSERT_EQ(svc->Integrity(&integrity), S_OK);
  EXPECT_EQ(integrity, LONG(plat::kIntegrityMedium));  // no moniker: the caller's integrity

  void* again = nullptr;
  EXPECT_EQ(svc->QueryInterface(IID_IDispatch, &again), S_OK);
  static_cast<IUnknown*>(again)->Release();
  EXPECT_EQ(svc->QueryInterface(comtest::CLSID_TestSvc, &again), E_NOINTERFACE);
  EXPECT_EQ(svc->Release(), 0u);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ComActivation, ElevationMonikerFollowsTheMachineSetting) {
  struct Case {
    const char* elevation;
    DWORD caller_integrity;
    HRESULT expected;
  } cases[] = {
      {"grant", plat::kIntegrityMedium, S_OK},
      {"refuse", plat::kIntegrityMedium, HRESULT_FROM_WIN32(ERROR_CANCELLED)},
      {"absent", plat::kIntegrityMedium, CO_E_ELEVATION_DISABLED},
      {"refuse", plat::kIntegrityHigh, S_OK},  // already high: no consent asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.elevation) + " " + std::to_string(c.caller_integrity));
    machine_->config().elevation = c.elevation;
    machine_->config().integrity = c.caller_integrity;
    machine_->Apply();
    void* p = nullptr;
    ASSERT_EQ(CreateElevated(&p), c.expected);
    if (SUCCEEDED(c.expected)) {
      LONG integrity = 0;
      ASSERT_EQ(static_cast<ITestSvc*>(p)->Integrity(&integrity), S_OK);
      EXPECT_EQ(integrity, LONG(plat::kIntegrityHigh));
      static_cast<ITestSvc*>(p)->Release();
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  void* p = nullptr;
  EXPECT_EQ(CoGetObject(u"Elevation:Administrator!new:nonsense", nullptr, &IID_ITestSvc, &p), MK_E_SYNTAX);
  EXPECT_EQ(CoGetObject(u"Elevation:Guest!new:{0B5E7D10-1A2B-4C3D-8E9F-A0B1C2D3E4F5}", nullptr, &IID_ITestSvc, &p),
            MK_E_SYNTAX);
  EXPECT_TRUE(NoChildLeft());
}

// A program that runs above its caller must not run the caller's code:
// LD_PRELOAD and the other loader variables stay behind.
TEST_F(ComActivation, ElevatedServersStartWithoutTheCallersLoaderVariables) {
  std::filesystem::path mark = machine_->root() / "preloaded";
  std::filesystem::path probe = nimbra::test::BuildLibDir() / "libplat_com_preload_probe.so";
  ASSERT_TRUE(std::filesystem::exists(probe));
  setenv("NIMBRA_FAKE_PROBE_FILE", mark.c_str(), 1);
  setenv("LD_PRELOAD", probe.c_str(), 1);
  void* p = nullptr;
  HRESULT hr = CreateElevated(&p);
  bool elevated_marked = std::filesystem::exists(mark);
#ifndef __SANITIZE_ADDRESS__
  // The probe works: a server at the caller's own level still gets the variables.
  ITestSvc* same = Create();
  if (same) same->Release();
  bool caller_marked = std::filesystem::exists(mark);
#endif
  unsetenv("LD_PRELOAD");
  unsetenv("NIMBRA_FAKE_PROBE_FILE");
  ASSERT_EQ(hr, S_OK);
  static_cast<ITestSvc*>(p)->Release();
  EXPECT_FALSE(elevated_marked);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_TRUE(caller_marked);
#endif
}

// Variables that name folders to load code from (our own module path, the
// C library's converters, GTK's and GIO's modules) stay behind too; a server
// at the caller's own level still sees them.
TEST_F(ComActivation, ElevatedServersTakeNoFolderToLoadCodeFromTheCaller) {
  const char* names[] = {"NIMBRA_MODULE_PATH", "GCONV_PATH", "GTK_MODULES", "GTK_PATH", "GIO_EXTRA_MODULES"};
  for (const char* n : names) setenv(n, machine_->root().c_str(), 1);
  void* p = nullptr;
  HRESULT hr = CreateElevated(&p);
  ITestSvc* same = Create();
  auto seen = [](ITestSvc* svc, const char* name) {
    std::u16string w(name, name + strlen(name));
    BSTR in = SysAllocStringLen(w.data(), UINT(w.size()));
    BSTR out = nullptr;
    LONG r = 0;
    EXPECT_EQ(svc->Echo(in, -1, &out, &r), S_OK);
    SysFreeString(in);
    SysFreeString(out);
    return r >= 0;
  };
  for (const char* n : names) unsetenv(n);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(same, nullptr);
  auto* elevated = static_cast<ITestSvc*>(p);
  for (const char* n : names) {
    EXPECT_FALSE(seen(elevated, n)) << n;
    EXPECT_TRUE(seen(same, n)) << n;
  }
  elevated->Release();
  same->Release();
}

// The whole environment a server started with, by name.
std::map<std::string, std::string> EnvironmentOf(ITestSvc* svc) {
  BSTR all = SysAllocString(u"*");
  BSTR out = nullptr;
  LONG r = 0;
  EXPECT_EQ(svc->Echo(all, -1, &out, &r), S_OK);
  std::string text;
  for (UINT i = 0; out && i < SysStringLen(out); ++i) text.push_back(char(out[i] & 0xFF));
  SysFreeString(all);
  SysFreeString(out);
  std::map<std::string, std::string> env;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Whatever its caller sets, a server that runs above it gets the machine's
// environment: no name beyond the short list the platform keeps reaches it,
// and where that list has a value of its own (the home, the program path,
// the language), it is not the caller's. Each name below names code, a folder
// code is loaded from or a file that decides what loads; a server at the
// caller's own level keeps them all.
TEST_F(ComActivation, ElevatedServersGetTheMachinesEnvironmentNotTheCallers) {
  nimbra::test::TempDir planted;
  const char* const names[] = {
      "OPENSSL_MODULES",  "OPENSSL_CONF",         "OPENSSL_ENGINES",        "XDG_CONFIG_HOME",
      "GTK_IM_MODULE_FILE", "GTK_IM_MODULE",      "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS",
      "GST_PLUGIN_PATH",  "GST_PLUGIN_SYSTEM_PATH", "GTK_EXE_PREFIX",         "LIBGL_DRIVERS_PATH",
      "GBM_BACKENDS_PATH", "LOCPATH",             "NLSPATH",                "FONTCONFIG_FILE",
      "XDG_DATA_DIRS",    "XDG_DATA_HOME",        "SOFTHSM2_CONF",          "PCSCLITE_CSOCK_NAME",
      "WEBKIT_EXEC_PATH", "WEBKIT_INJECTED_BUNDLE_PATH", "HOME",           "P11_KIT_SERVER_ADDRESS",
      "PATH",             "LANG",                 "LC_ALL",                 "SSL_CERT_FILE",
      "http_proxy",       "TMPDIR",               "A_LOADER_NOBODY_KNOWS_YET",
  };
  // The machine's own smart-card service, not the caller's.
  machine_->config().smartcard_socket = "/run/machine/pcscd.comm";
  machine_->Apply();
  std::vector<std::unique_ptr<nimbra::test::ScopedEnv>> set;
  for (const char* n : names) set.push_back(std::make_unique<nimbra::test::ScopedEnv>(n, (planted.path() / n).string()));
  set.push_back(std::make_unique<nimbra::test::ScopedEnv>("DISPLAY", ":97"));
  void* p = nullptr;
  HRESULT hr = CreateElevated(&p);
  ITestSvc* same = Create();
  set.clear();
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(same, nullptr);
  auto* elevated = static_cast<ITestSvc*>(p);
  const auto high = EnvironmentOf(elevated), caller_level = EnvironmentOf(same);
  elevated->Release();
  same->Release();

  std::set<std::string> kept = {"NIMBRA_SYSROOT", "NIMBRA_INTEGRITY", "PATH", "HOME", "LANG", "NO_AT_BRIDGE",
                                "DISPLAY", "XAUTHORITY", "NIMBRA_PRESENT", "NIMBRA_MODAL_TIMEOUT_MS",
                                "NIMBRA_BUS_DIALOGS", "NIMBRA_TRACE", "WEBKIT_DISABLE_COMPOSITING_MODE",
                                "PCSCLITE_CSOCK_NAME"};
#ifdef __SANITIZE_ADDRESS__
  kept.insert({"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"});
#endif
  for (const auto& [name, value] : high) {
    EXPECT_TRUE(kept.count(name) || name.starts_with("NIMBRA_FAKE_")) << name << "=" << value;
    EXPECT_EQ(value.find(planted.path().string()), std::string::npos) << name << "=" << value;
  }
  for (const char* n : names) EXPECT_EQ(caller_level.count(n) ? caller_level.at(n) : "", (planted.path() / n).string()) << n;
  EXPECT_EQ(high.count("NIMBRA_INTEGRITY") ? high.at("NIMBRA_INTEGRITY") : "", "0x3000");
  EXPECT_EQ(high.count("NIMBRA_SYSROOT") ? high.at("NIMBRA_SYSROOT") : "", machine_->root().string());
  EXPECT_EQ(high.count("DISPLAY") ? high.at("DISPLAY") : "", ":97");
  EXPECT_EQ(high.count("PCSCLITE_CSOCK_NAME") ? high.at("PCSCLITE_CSOCK_NAME") : "", "/run/machine/pcscd.comm");
  // The home is the machine's system profile, below the Windows folder.
  const auto profile = machine_->Host("C:\\Windows\\System32\\config\\systemprofile");
  EXPECT_EQ(high.count("HOME") ? high.at("HOME") : "", profile.string());
}

// A display whose cookie the X library finds in the caller's home (no
// XAUTHORITY) stays reachable: the elevated server, whose home is another,
// is handed the cookie file, and nothing else of that home.
TEST_F(ComActivation, AnElevatedServerIsHandedTheCookieOfTheCallersDisplay) {
  nimbra::test::TempDir home;
  std::ofstream(home.path() / ".Xauthority") << "cookie";
  nimbra::test::ScopedEnv display("DISPLAY", ":97"), cookie("XAUTHORITY", nullptr),
      caller_home("HOME", home.path().string());
  void* p = nullptr;
  ASSERT_EQ(CreateElevated(&p), S_OK);
  auto* elevated = static_cast<ITestSvc*>(p);
  const auto env = EnvironmentOf(elevated);
  elevated->Release();
  EXPECT_EQ(env.count("XAUTHORITY") ? env.at("XAUTHORITY") : "", (home.path() / ".Xauthority").string());
  EXPECT_EQ(env.count("HOME") ? env.at("HOME") : "", machine_->Host("C:\\Windows\\System32\\config\\systemprofile"));
}

// The class registry names programs to start: entries another user could
// have written are not believed.
TEST_F(ComActivation, ClassRegistryOthersMayWriteIsIgnored) {
  std::filesystem::path classes = machine_->root() / "com" / "classes";
  std::filesystem::path entry;
  for (const auto& e : std::filesystem::directory_iterator(classes)) entry = e.path();
  ASSERT_FALSE(entry.empty());
  struct stat st;
  ASSERT_EQ(stat(classes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // made private
  auto creates = [&] {
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(&CLSID_TestSvc, nullptr, CLSCTX_LOCAL_SERVER, &IID_ITestSvc, &p);
    if (p) static_cast<ITestSvc*>(p)->Release();
    return hr;
  };
  for (const auto& p : {classes.parent_path(), classes, entry}) {
    SCOPED_TRACE(p.string());
    mode_t was = std::filesystem::is_directory(p) ? 0700 : 0644;
    ASSERT_EQ(chmod(p.c_str(), 0777), 0);
    EXPECT_EQ(creates(), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(chmod(p.c_str(), was), 0);
    EXPECT_EQ(creates(), S_OK);
  }
  passwd* other = getpwnam("nobody");
  if (geteuid() == 0 && other) {  // another user's entry
    ASSERT_EQ(chown(entry.c_str(), other->pw_uid, other->pw_gid), 0);
    EXPECT_EQ(creates(), REGDB_E_CLASSNOTREG);
  }
  EXPECT_TRUE(NoChildLeft());
}

// A class entry naming a program with "runas=high" is started elevated by a
// plain CoCreateInstance, so only an installer (high integrity) may write
// one: a medium process planting its script there through the file calls,
// new or over a registered class's entry, by Z:, by a link or a hard link, or
// through the installer's own calls, is refused, and CoCreateInstance starts
// nothing of it.
TEST_F(ComActivation, AClassEntryPlantedBelowHighIntegrityNeverStartsItsProgram) {
  nimbra::test::TempDir dir;
  const std::filesystem::path ran = dir.path() / "ran", script = dir.path() / "planted.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$NIMBRA_INTEGRITY\" > '" << ran.string() << "'\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string entry_text = "server=" + script.string() + "\nrunas=high\n";
  GUID planted = CLSID_TestSvc;
  planted.Data1 ^= 0x5A5A;
  const std::filesystem::path classes = machine_->root() / "com" / "classes";
  auto z = [](const std::filesystem::path& host) { return "Z:" + host.string(); };  // both separators separate
  std::filesystem::create_symlink(classes, machine_->Host("C:\\Users\\user\\classes"));
  auto write = [](const std::string& name, const std::string& text) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const bool ok = WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr) && n == text.size();
    CloseHandle(h);
    return ok;
  };
  auto create = [](const GUID& clsid) {
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(&clsid, nullptr, CLSCTX_LOCAL_SERVER, &IID_ITestSvc, &p);
    if (p) static_cast<ITestSvc*>(p)->Release();
    return hr;
  };
  const std::string new_entry = plat::com::GuidText(planted) + ".ini", old_entry = plat::com::GuidText(CLSID_TestSvc) + ".ini";
  struct Plant {
    const char* what;
    std::function<bool()> write;
    const GUID* clsid;
  } plants[] = {
      {"a new entry through Z:", [&] { return write(z(classes / new_entry), entry_text); }, &planted},
      {"a new entry through a link in the profile",
       [&] { return write("C:\\Users\\user\\classes\\" + new_entry, entry_text); }, &planted},
      {"a new entry as a profile file",
       [&] {
         const std::string name = z(classes / new_entry);
         return WritePrivateProfileStringA("class", "server", script.c_str(), name.c_str()) &&
                WritePrivateProfileStringA("class", "runas", "high", name.c_str());
       },
       &planted},
      {"a new entry renamed into place",
       [&] {
         return write("C:\\Users\\user\\entry.ini", entry_text) &&
                MoveFileExA("C:\\Users\\user\\entry.ini", z(classes / new_entry).c_str(), 0);
       },
       &planted},
      {"over a registered class's entry", [&] { return write(z(classes / old_entry), entry_text); }, &CLSID_TestSvc},
      {"over a registered class's entry through a hard link made on the host",
       [&] {
         const std::filesystem::path link = machine_->Host("C:\\Users\\user\\entry-link.ini");
         std::error_code ec;
         std::filesystem::remove(link, ec);
         std::filesystem::create_hard_link(classes / old_entry, link);
         return write("C:\\Users\\user\\entry-link.ini", entry_text);
       },
       &CLSID_TestSvc},
      {"by the installer's own call", [&] { return plat::com::RegisterLocalServer(planted, script, true); }, &planted},
      {"over a registered class by the installer's own call",
       [&] { return plat::com::RegisterLocalServer(CLSID_TestSvc, script, true); }, &CLSID_TestSvc},
      {"removing a registered class by the installer's own call",
       [&] { return plat::com::UnregisterLocalServer(CLSID_TestSvc); }, &CLSID_TestSvc},
  };
  for (DWORD integrity : {plat::kIntegrityLow, plat::kIntegrityMedium})
    for (const auto& plant : plants) {
      SCOPED_TRACE(testing::Message() << plant.what << " at 0x" << std::hex << integrity);
      machine_->config().integrity = integrity;
      machine_->Apply();
      EXPECT_FALSE(plant.write());
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
      EXPECT_FALSE(std::filesystem::exists(classes / new_entry));
      EXPECT_EQ(create(*plant.clsid), plant.clsid == &planted ? REGDB_E_CLASSNOTREG : S_OK);
      EXPECT_FALSE(std::filesystem::exists(ran)) << "the planted script ran";
      std::error_code ec;
      std::filesystem::remove(ran, ec);
    }
  // An installer, at high integrity, registers the same entry through the same
  // call; a medium caller's CoCreateInstance then starts its program elevated.
  machine_->config().integrity = plat::kIntegrityHigh;
  machine_->Apply();
  ASSERT_TRUE(write(z(classes / new_entry), entry_text));
  machine_->config().integrity = plat::kIntegrityMedium;
  machine_->Apply();
  EXPECT_NE(create(planted), S_OK);  // the script serves nothing
  std::ifstream in(ran);
  std::string level;
  in >> level;
  EXPECT_EQ(level, "0x3000");
  EXPECT_TRUE(NoChildLeft());
}

// An in-process class marked for elevation runs its library in the
// surrogate at high integrity for any caller that asks through the elevation
// moniker, so its keys are the machine's: a medium or low process writing
// them through a key folder of its own hive that is a link into HKLM (made on
// the host) is refused at the first key, and the moniker finds no such class.
// An installer writes the same keys.
TEST_F(ComActivation, AnElevatedClassPlantedThroughALinkInTheUsersHiveIsNeverFound) {
  GUID planted = CLSID_TestSvc;
  planted.Data1 ^= 0xA5A5;
  const std::string clsid = plat::com::GuidText(planted), appid = plat::com::GuidText(CLSID_TestSvc);
  const std::filesystem::path reg = machine_->root() / "registry";
  std::filesystem::create_directories(reg / "HKCU" / "Software");
  std::filesystem::create_directories(reg / "HKLM" / "SOFTWARE" / "Classes");
  std::filesystem::create_symlink(reg / "HKLM", reg / "HKCU" / "Software" / "m");
  auto plant = [&] {
    const std::string classes = "Software\\m\\SOFTWARE\\Classes\\";
    struct Value {
      std::string key;
      const char* name;
      DWORD type;
      std::string data;
    } values[] = {
        {"CLSID\\" + clsid + "\\Elevation", "Enabled", REG_DWORD, std::string("\x01\0\0\0", 4)},
        {"CLSID\\" + clsid, "LocalizedString", REG_SZ, std::string("planted", 8)},
        {"CLSID\\" + clsid, "AppID", REG_SZ, appid + std::string(1, '\0')},
        {"AppID\\" + appid, "DllSurrogate", REG_SZ, std::string(1, '\0')},
        {"CLSID\\" + clsid + "\\InprocServer32", nullptr, REG_SZ, (machine_->root() / "planted.so").string() + '\0'},
    };
    for (const auto& v : values) {
      HKEY k = 0;
      if (LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, (classes + v.key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                   &k, nullptr))
        return r;
      const LONG r = RegSetValueExA(k, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()), DWORD(v.data.size()));
      RegCloseKey(k);
      if (r) return r;
    }
    return LONG(ERROR_SUCCESS);
  };
  for (DWORD integrity : {plat::kIntegrityLow, plat::kIntegrityMedium}) {
    SCOPED_TRACE(testing::Message() << "integrity 0x" << std::hex << integrity);
    machine_->config().integrity = integrity;
    machine_->Apply();
    EXPECT_EQ(plant(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(plat::com::LookupElevatedInprocClass(planted));
    void* p = nullptr;
    const std::u16string moniker = u"Elevation:Administrator!new:" + std::u16string(clsid.begin(), clsid.end());
    EXPECT_EQ(CoGetObject(moniker.c_str(), nullptr, &IID_ITestSvc, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);
  }
  machine_->config().integrity = plat::kIntegrityHigh;
  machine_->Apply();
  EXPECT_EQ(plant(), ERROR_SUCCESS);
  EXPECT_TRUE(plat::com::LookupElevatedInprocClass(planted));
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ComActivation, NoElevationMonikerBeforeNt6) {
  machine_->config().major = 5;
  machine_->config().minor = 1;
  machine_->Apply();
  void* p = nullptr;
  EXPECT_EQ(CoGetObject(u"Elevation:Administrator!new:{0B5E7D10-1A2B-4C3D-8E9F-A0B1C2D3E4F5}", nullptr, &IID_ITestSvc,
                        &p),
            MK_E_SYNTAX);
}

TEST_F(ComActivation, RegistryAndApartmentErrors) {
  void* p = nullptr;
  GUID other = CLSID_TestSvc;
  other.Data1 ^= 0xFF;
  EXPECT_EQ(CoCreateInstance(&other, nullptr, CLSCTX_LOCAL_SERVER, &IID_ITestSvc, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(&CLSID_TestSvc, nullptr, CLSCTX_INPROC_SERVER, &IID_ITestSvc, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(&CLSID_TestSvc, nullptr, CLSCTX_LOCAL_SERVER, &other, &p), E_NOINTERFACE);
  ASSERT_TRUE(nimbra::test::InstallLocalServer(other, machine_->root() / "no-such-program"));
  EXPECT_EQ(CoCreateInstance(&other, nullptr, CLSCTX_LOCAL_SERVER, &IID_ITestSvc, &p), CO_E_SERVER_EXEC_FAILURE);
  // The server knows the interface but not this class.
  ASSERT_TRUE(nimbra::test::InstallLocalServer(other, ServerPath()));
  EXPECT_EQ(CoCreateInstance(&other, nullptr, CLSCTX_LOCAL_SERVER, &IID_ITestSvc, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);

  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  std::thread([] {
    void* q = nullptr;
    EXPECT_EQ(CoCreateInstance(&CLSID_TestSvc, nullptr, CLSCTX_LOCAL_SERVER, &IID_ITestSvc, &q), CO_E_NOTINITIALIZED);
  }).join();
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ComActivation, ProxyBelongsToItsThreadAndApartment) {
  ITestSvc* svc = Create();
  ASSERT_NE(svc, nullptr);
  LONG r = 0;
  std::thread([&] { EXPECT_EQ(svc->Integrity(&r), RPC_E_WRONG_THREAD); }).join();
  // The last uninitialise ends the server; the proxy then reports it gone.
  CoUninitialize();
  EXPECT_EQ(svc->Integrity(&r), RPC_E_DISCONNECTED);
  EXPECT_TRUE(NoChildLeft());
  svc->Release();
  ASSERT_EQ(CoInitialize(nullptr), S_OK);  // for TearDown
}

// Starts the server by hand with one end of a socket pair as fd 3; with a
// launcher, the launcher is the server's parent (coreutils' timeout forks the
// program and waits for it).
std::unique_ptr<nimbra::test::ChildProcess> StartRaw(int fd, std::vector<std::string> launcher = {}) {
  std::vector<std::string> args = std::move(launcher);
  for (std::string a : {ServerPath().string(), std::string("-Embedding"), std::string("--com-fd=3")}) args.push_back(a);
  return std::make_unique<nimbra::test::ChildProcess>(nimbra::test::ChildOptions{.args = args, .fds = {{fd, 3}}});
}

TEST_F(ComActivation, ServerRefusesACallerThatDidNotStartIt) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The pair is made here, but the server's parent is another process.
  auto server = StartRaw(sv[1], {"timeout", "60"});
  close(sv[1]);
  EXPECT_EQ(server->Wait(), 3);
  char c;
  EXPECT_EQ(read(sv[0], &c, 1), 0);  // closed without a word
  close(sv[0]);
}

TEST_F(ComActivation, ServerSurvivesMalformedMessages) {
  auto send_msg = [](int fd, const std::string& body) {
    uint32_t n = uint32_t(body.size());
    std::string m(reinterpret_cast<const char*>(&n), 4);
    m += body;
    return write(fd, m.data(), m.size()) == ssize_t(m.size());
  };
  auto read_hr = [](int fd) {
    uint32_t n = 0;
    int32_t hr = 0;
    if (read(fd, &n, 4) != 4 || n < 4) return int32_t(0x7FFFFFFF);
    std::string body(n, '\0');
    if (read(fd, body.data(), n) != ssize_t(n)) return int32_t(0x7FFFFFFF);
    std::memcpy(&hr, body.data(), 4);
    return hr;
  };
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto server = StartRaw(sv[1]);
  close(sv[1]);
  // A call before any object, then a create, then calls with broken bodies.
  EXPECT_TRUE(send_msg(sv[0], std::string("\x02\x01\0\0\0\0\0\0\0", 9)));
  EXPECT_EQ(read_hr(sv[0]), E_UNEXPECTED);
  std::string create("\x01");
  create.append(reinterpret_cast<const char*>(&CLSID_TestSvc), 16);
  create.append(reinterpret_cast<const char*>(&IID_ITestSvc), 16);
  EXPECT_TRUE(send_msg(sv[0], create));
  EXPECT_EQ(read_hr(sv[0]), S_OK);
  EXPECT_TRUE(send_msg(sv[0], std::string("\x02\x03\0\0\0\xFF\xFF\xFF\x0F", 9)));  // 268 million values
  EXPECT_EQ(read_hr(sv[0]), RPC_E_INVALID_DATA);
  EXPECT_TRUE(send_msg(sv[0], std::string("\x02\x01\0\0\0\x02\0\0\0\x02\xFF\xFF\0\0", 14)));  // text past the end
  EXPECT_EQ(read_hr(sv[0]), RPC_E_INVALID_DATA);
  EXPECT_TRUE(send_msg(sv[0], std::string("\x02\x03\0\0\0\x00\0\0\0", 9)));  // Integrity without its out value
  EXPECT_EQ(read_hr(sv[0]), DISP_E_BADPARAMCOUNT);
  EXPECT_TRUE(send_msg(sv[0], std::string("\x02\x09\0\0\0\x00\0\0\0", 9)));  // no such method
  EXPECT_EQ(read_hr(sv[0]), DISP_E_MEMBERNOTFOUND);
  uint32_t huge = 0x7FFFFFFF;  // an oversized length ends the session
  ASSERT_EQ(write(sv[0], &huge, 4), 4);
  EXPECT_EQ(server->Wait(), 0);
  close(sv[0]);
}

}  // namespace
