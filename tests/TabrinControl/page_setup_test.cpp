// The page-setup object: its change and restore of the browser's page setup
// (a table over the values found), its registration for elevation, its
// members by dispid, and its elevated instance made by the surrogate for a
// medium-integrity page.
#include <TabrinControl.h>
#include <gtest/gtest.h>
#include <plat/com_inproc.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/text.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "machine_fixture.h"

namespace {

// The registration test expects this exact path in InprocServer32 and in LocalizedString, so the
// library must be loaded by it.
constexpr const char* kInstalled = "C:\\Program Files\\Brenmoor\\TarvokVelmora\\TabrinControl.dll";
constexpr const char* kPageSetup = "Software\\Microsoft\\Internet Explorer\\PageSetup";
// PageSetup reads just these names. A value the object wrote under another name would not appear
// in the comparisons.
const char* const kNames[] = {"header", "footer", "margin_left", "margin_right", "margin_top", "margin_bottom"};

using Values = std::map<std::string, std::string>;

// The PageSetup values there are (none when the key is missing).
std::optional<Values> PageSetup() {
  // A missing key gives nullopt and a key without values gives an empty map. The change test
  // depends on the difference, as the object returns S_FALSE for the first and S_OK for the
  // second.
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kPageSetup, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  Values v;
  for (const char* n : kNames) {
    // Large enough for the 300-character header of kLong and its NUL. The zeros keep the text
    // terminated for strlen.
    char buf[1024] = {};
    DWORD size = sizeof buf, type = 0;
    // A value that is missing is left out of the map, which keeps it distinct from one that holds
    // an empty text.
    if (RegQueryValueExA(k, n, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS) {
      EXPECT_EQ(type, DWORD(REG_SZ)) << n;
      EXPECT_EQ(size, strlen(buf) + 1) << n << ": written with its NUL";
      v[n] = buf;
    }
  }
  RegCloseKey(k);
  return v;
}

// Creates the key if needed and writes the values given; others already there stay. A test that
// needs an exact start must delete the key first. A failed ASSERT here leaves this helper, not the
// calling test.
void SetPageSetup(const Values& v) {
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kPageSetup, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The size counts the closing NUL, as REG_SZ requires and as PageSetup checks.
  for (auto& [n, t] : v) RegSetValueExA(k, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()), DWORD(t.size() + 1));
  RegCloseKey(k);
}

// Reads one value below HKEY_CLASSES_ROOT, the key's default value when name is null. Missing keys
// and missing values come back as marker texts, so a failed comparison shows which of the two it
// was.
std::string Classes(const std::string& sub, const char* name = nullptr) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[1024] = {};
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return "<no value>";
  // A number is turned into text with a prefix, so 1 becomes "dword:1" and cannot be mistaken for
  // the string "1".
  if (type == REG_DWORD) return "dword:" + std::to_string(*reinterpret_cast<DWORD*>(buf));
  return buf;
}

// The margins are written in two styles on purpose for the comparison: "0.5" must come back as
// "0.5". A restore that went through a number would give "0.500000" and fail.
const Values kBrowser = {{"header", "&w&bPage &p of &P"}, {"footer", "&u&b&d"},   {"margin_left", "0.750000"},
                         {"margin_right", "0.750000"},      {"margin_top", "0.5"}, {"margin_bottom", "0.5"}};

Values LongHeader() {
  Values v = kBrowser;
  v["header"] = std::string(300, 'h');
  return v;
}
// Built from kBrowser, so it must stay below it: objects of one source file are initialised in the
// order of their definitions.
const Values kLong = LongHeader();

class PageSetupObject : public ::testing::Test {
 protected:
  // The machine comes first, because the copy and LoadLibraryA both work inside it. High integrity
  // is set for the registration, which writes machine-wide classes; the elevation test lowers it
  // later.
  void SetUp() override {
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
    std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libTabrinControl.so",
                               machine_->Host("C:\\Program Files\\Brenmoor\\TarvokVelmora\\libTabrinControl.so"));
    mod_ = LoadLibraryA(kInstalled);
    ASSERT_NE(mod_, HMODULE(0));
    CoInitialize(nullptr);
  }
  // COM is closed while the library is still loaded, since it may yet call into the library's
  // code. The check on mod_ covers a SetUp that stopped before loading, as TearDown runs even
  // then.
  void TearDown() override {
    CoUninitialize();
    if (mod_) FreeLibrary(mod_);
  }
  HRESULT Export(const char* name) {
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(mod_, name));
    // An export that is missing gives E_NOTIMPL, so the caller's check fails instead of a null
    // pointer being called.
    return fn ? fn() : E_NOTIMPL;
  }
  // An object made by the library's own class factory.
  ITabrinElevation* Create() {
    // Asking the library directly needs no registration, so the tests of the object's behaviour do
    // not depend on DllRegisterServer.
    auto get = reinterpret_cast<HRESULT (*)(const CLSID*, const IID*, void**)>(GetProcAddress(mod_, "DllGetClassObject"));
    IClassFactory* f = nullptr;
    EXPECT_EQ(get(&CLSID_TabrinElevation, &IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    void* o = nullptr;
    EXPECT_EQ(f->CreateInstance(nullptr, IID_ITabrinElevation, &o), S_OK);
    // The object holds its own reference, so the factory can go. The caller owns the returned
    // object and must release it.
    f->Release();
    return static_cast<ITabrinElevation*>(o);
  }

  // A pointer, because the machine is built from a spec that SetUp fills in first.
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  HMODULE mod_ = 0;
};

TEST_F(PageSetupObject, ChangeAndRestoreFollowTheValuesFound) {
  // What the call with 0.75, 0.5, 1.0 and 0.25 must leave: header and footer emptied, and left,
  // right, top and bottom written with six decimals. The four numbers differ, so swapped margins
  // would be noticed.
  const Values changed = {{"header", ""},
                          {"footer", ""},
                          {"margin_left", "0.750000"},
                          {"margin_right", "0.500000"},
                          {"margin_top", "1.000000"},
                          {"margin_bottom", "0.250000"}};
  struct Case {
    const char* name;
    std::optional<Values> before;
    HRESULT change;
    std::optional<Values> after_change, after_restore;
  } cases[] = {
      {"the browser's values", kBrowser, S_OK, changed, kBrowser},
      {"an empty key: its values appear, restored empty",
       Values{},
       S_OK,
       changed,
       Values{{"header", ""}, {"footer", ""}, {"margin_left", ""}, {"margin_right", ""}, {"margin_top", ""}, {"margin_bottom", ""}}},
      {"no key: nothing written, the change not made", std::nullopt, S_FALSE, std::nullopt, std::nullopt},
      {"a header longer than 255 bytes comes back whole", kLong, S_OK, changed, kLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row left, so that a row without values really starts with no key.
    RegDeleteKeyA(HKEY_CURRENT_USER, kPageSetup);
    if (c.before) SetPageSetup(*c.before);
    ITabrinElevation* o = Create();
    // 7 is a value the calls are not expected to give. Finding 0 afterwards proves that the member
    // wrote its result, even when it returned S_FALSE.
    int out = 7;
    EXPECT_EQ(o->ExChangePageInfo(0.75f, 0.5f, 1.0f, 0.25f, &out), c.change);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(PageSetup(), c.after_change);
    for (int i = 0; i < 2; ++i) {  // a second restore writes the same values again
      out = 7;
      EXPECT_EQ(o->RestorePageInfo(&out), S_OK);
      EXPECT_EQ(out, 0);
      EXPECT_EQ(PageSetup(), c.after_restore);
    }
    out = 7;
    EXPECT_EQ(o->Test(&out), S_OK);
    EXPECT_EQ(out, 0);
    o->Release();
  }
}

// A restore gives back the user's own values: after two changes (a page that
// prints twice), and before any change (nothing of the job's to undo); a
// change after a restore saves the values then found.
TEST_F(PageSetupObject, ARestoreGivesBackTheUsersOwnValues) {
  SetPageSetup(kBrowser);
  ITabrinElevation* o = Create();
  int out = 7;
  EXPECT_EQ(o->RestorePageInfo(&out), S_OK);
  EXPECT_EQ(PageSetup(), kBrowser) << "a restore before any change";
  EXPECT_EQ(o->ExChangePageInfo(0.75f, 0.5f, 1.0f, 0.25f, &out), S_OK);
  // The second change finds the first one's values in the registry. If it saved those, the restore
  // would bring back a left margin of 0.750000 together with an empty header.
  EXPECT_EQ(o->ExChangePageInfo(0.1f, 0.1f, 0.1f, 0.1f, &out), S_OK);
  EXPECT_EQ(o->RestorePageInfo(&out), S_OK);
  EXPECT_EQ(PageSetup(), kBrowser) << "a restore after two changes";
  // The same object is used again. Its earlier restore must have ended the first job, or the next
  // one would bring back kBrowser instead of these values.
  SetPageSetup(kLong);
  EXPECT_EQ(o->ExChangePageInfo(0.75f, 0.5f, 1.0f, 0.25f, &out), S_OK);
  EXPECT_EQ(o->RestorePageInfo(&out), S_OK);
  EXPECT_EQ(PageSetup(), kLong) << "a change after a restore";
  o->Release();
  // The last object has been released, so nothing may still count as in use.
  EXPECT_EQ(Export("DllCanUnloadNow"), S_OK);
}

TEST_F(PageSetupObject, MembersAnswerByDispidAndNumbersMayComeAsText) {
  SetPageSetup(kBrowser);
  ITabrinElevation* o = Create();
  // Written in lower case to show that names are matched without regard to case, as Automation
  // callers expect.
  std::u16string name = u"exchangepageinfo";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  EXPECT_EQ(o->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);
  VARIANT args[4];  // reversed, as IDispatch passes them: bottom, top, right, left
  // These fill the first three places: bottom 0.1, top 0.2 and right 0.3. The left margin is the
  // last place and is given below as the integer 2, so text and number are both converted in one
  // call.
  const char16_t* texts[] = {u"0.1", u"0.2", u"0.3"};
  for (int i = 0; i < 3; ++i) {
    VariantInit(&args[i]);
    args[i].vt = VT_BSTR;
    args[i].bstrVal = SysAllocString(texts[i]);
  }
  VariantInit(&args[3]);
  args[3].vt = VT_I4;
  args[3].lVal = 2;
  DISPPARAMS p{args, nullptr, 4, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(o->Invoke(2, IID_IUnknown, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr), S_OK);
  // Frees the three strings allocated above. The array itself stays, empty, and is used again for
  // the next call.
  for (auto& a : args) VariantClear(&a);
  Values want = {{"header", ""},           {"footer", ""},         {"margin_left", "2.000000"},
                 {"margin_right", "0.300000"}, {"margin_top", "0.200000"}, {"margin_bottom", "0.100000"}};
  EXPECT_EQ(PageSetup(), want);
  // p still announces four arguments and member 3 takes none. The call is refused for its count,
  // and the restore below then succeeds without arguments.
  EXPECT_EQ(o->Invoke(3, IID_IUnknown, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(o->Invoke(3, IID_IUnknown, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(PageSetup(), kBrowser);
  o->Release();
}

TEST_F(PageSetupObject, RegistrationMakesTheClassElevatableAndRemovalKeepsTheRoots) {
  ASSERT_EQ(Export("DllRegisterServer"), S_OK);
  const std::string cls = "CLSID\\{984F2926-34EA-4C9F-8EC8-5CB5EA8F1263}";
  EXPECT_EQ(Classes(cls), "TabrinElevation Class");
  EXPECT_EQ(Classes(cls + "\\InprocServer32"), kInstalled);
  EXPECT_EQ(Classes(cls + "\\InprocServer32", "ThreadingModel"), "Apartment");
  // The elevation moniker needs this flag and also a LocalizedString, the name shown when the user
  // is asked for consent.
  EXPECT_EQ(Classes(cls + "\\Elevation", "Enabled"), "dword:1");
  // The form is "@", the library's path and a negative resource number, from which Windows loads
  // the text.
  EXPECT_EQ(Classes(cls, "LocalizedString"), std::string("@") + kInstalled + ",-101");
  EXPECT_EQ(Classes(cls, "AppID"), "{BE752022-4159-46e6-A204-B069F8BF3189}");
  EXPECT_EQ(Classes(cls + "\\VersionIndependentProgID"), "TabrinControl.TabrinElevation");
  EXPECT_EQ(Classes(cls + "\\Version"), "1.0");
  EXPECT_EQ(Classes("AppID\\{BE752022-4159-46e6-A204-B069F8BF3189}"), "TabrinElevation");
  EXPECT_EQ(Classes("AppID\\{BE752022-4159-46e6-A204-B069F8BF3189}", "DllSurrogate"), "");
  EXPECT_EQ(Classes("AppID\\TabrinElevation.DLL", "AppID"), "{BE752022-4159-46e6-A204-B069F8BF3189}");
  EXPECT_EQ(Classes("TabrinControl.TabrinElevation\\CurVer"), "TabrinControl.TabrinElevation.1");
  EXPECT_EQ(Classes("TypeLib\\{EA7CE277-C444-4595-8F74-2578BF7F3B86}\\1.0"), "TabrinControl 1.0 Type Library");
  CLSID got{};
  // Looks the class up as a script would, by its name, which shows that the ProgID leads to the
  // same class.
  EXPECT_EQ(CLSIDFromProgID(u"TabrinControl.TabrinElevation", &got), S_OK);
  EXPECT_EQ(got, CLSID_TabrinElevation);

  ASSERT_EQ(Export("DllUnregisterServer"), S_OK);
  EXPECT_EQ(Classes(cls), "<no key>");
  EXPECT_EQ(Classes("TabrinControl.TabrinElevation"), "<no key>");
  // These roots are shared with all other classes, so removal must delete the object's own keys
  // and nothing above them.
  EXPECT_NE(Classes("CLSID"), "<no key>");
  EXPECT_NE(Classes("AppID"), "<no key>");
}

// A page runs at medium integrity, where the surrogate's object does the work.
TEST_F(PageSetupObject, AMediumPageChangesAndRestoresThroughTheElevatedInstance) {
  // Registered while the machine still has the high integrity given by SetUp. The loop lowers it
  // afterwards.
  ASSERT_EQ(Export("DllRegisterServer"), S_OK);
  SetPageSetup(kBrowser);
  const std::u16string moniker = u"Elevation:Administrator!new:{984F2926-34EA-4C9F-8EC8-5CB5EA8F1263}";
  BIND_OPTS3 opts{};
  // The size tells COM that the larger BIND_OPTS3 is behind the BIND_OPTS pointer passed below.
  opts.cbStruct = sizeof opts;
  opts.dwClassContext = CLSCTX_LOCAL_SERVER;
  // Refusal comes first and yields no object, so the values set above are still untouched when the
  // granted pass begins.
  for (const char* elevation : {"refuse", "grant"}) {
    SCOPED_TRACE(elevation);
    machine_->config().integrity = plat::kIntegrityMedium;
    machine_->config().elevation = elevation;
    machine_->Apply();
    void* p = nullptr;
    HRESULT hr = CoGetObject(moniker.c_str(), reinterpret_cast<BIND_OPTS*>(&opts), &IID_ITabrinElevation, &p);
    if (std::string(elevation) == "refuse") {
      EXPECT_TRUE(FAILED(hr));
      // There is no object to use or release after a refusal.
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    auto* o = static_cast<ITabrinElevation*>(p);
    int out = 7;
    EXPECT_EQ(o->ExChangePageInfo(0.75f, 0.75f, 0.5f, 0.5f, &out), S_OK);
    EXPECT_EQ(out, 0);
    // The page reads its own user's registry here, so the elevated object must have written to
    // that same user's key.
    EXPECT_EQ((*PageSetup())["margin_left"], "0.750000");
    EXPECT_EQ((*PageSetup())["header"], "");
    EXPECT_EQ(o->RestorePageInfo(&out), S_OK);
    EXPECT_EQ(PageSetup(), kBrowser);
    o->Release();
  }
}

}  // namespace
