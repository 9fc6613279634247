// The control as an in-process COM server: its registration, creation by
// class and ProgID, calls by slot and by name, and unloading.
#include <gtest/gtest.h>

#include <plat/module.h>

#include "control_fixture.h"

namespace {

using ctrltest::Classes;
const std::string kClsidKey = "CLSID\\{0002F5D3-333A-4073-BC2E-7CDFD9FB83C3}";
// The lower-case "f" in "48f6" counts: value rows compare as exact text, so this constant would
// not match a value written in capitals, such as the TypeLib one under the Interface key.
const std::string kAppId = "{2629D981-2C4A-48f6-BEA0-C690DDA75FC7}";

class ControlCom : public ::testing::Test {
 protected:
  // The integrity level is set before the machine is built from the spec, and the library is
  // copied in before it is loaded by its installed path. A failed load is fatal here, so the test
  // body does not run.
  void SetUp() override {
    spec_.integrity = plat::kIntegrityHigh;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec_);
    ctrltest::Install(*machine_);
    lib_ = std::make_unique<ctrltest::Library>();
    ASSERT_TRUE(*lib_);
  }
  nimbra::test::MachineSpec spec_;
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  // Declared after machine_ and therefore destroyed first: the module is freed while the machine
  // it was loaded from still exists.
  std::unique_ptr<ctrltest::Library> lib_;
};

TEST_F(ControlCom, RegistrationWritesTheTableOnceAndRemovalKeepsTheRoots) {
  ASSERT_EQ(lib_->Call("DllRegisterServer"), S_OK);
  // Extra keys under the class go with the next registration (replaced whole).
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, (kClsidKey + "\\Stale").c_str(), &k), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(lib_->Call("DllRegisterServer"), S_OK);
  EXPECT_EQ(Classes(kClsidKey + "\\Stale"), "<no key>");

  const std::string module = ctrltest::kInstalled;
  // A null name asks for the key's default value. "<no value>" still demands that the key exists,
  // because a missing one reads "<no key>"; a DWORD of 1 reads "dword:1", so it cannot pass for
  // the text "1".
  const struct {
    std::string key;
    const char* name;
    std::string value;
  } rows[] = {
      {"QMViewer.VelmoraViewer.1", nullptr, "VelmoraViewerCtrl Class"},
      {"QMViewer.VelmoraViewer.1\\CLSID", nullptr, "{0002F5D3-333A-4073-BC2E-7CDFD9FB83C3}"},
      {"QMViewer.VelmoraViewer", nullptr, "VelmoraViewerCtrl Class"},
      {"QMViewer.VelmoraViewer\\CLSID", nullptr, "{0002F5D3-333A-4073-BC2E-7CDFD9FB83C3}"},
      {"QMViewer.VelmoraViewer\\CurVer", nullptr, "QMViewer.VelmoraViewer.1"},
      {kClsidKey, nullptr, "VelmoraViewerCtrl Class"},
      {kClsidKey + "\\ProgID", nullptr, "QMViewer.VelmoraViewer.1"},
      {kClsidKey + "\\VersionIndependentProgID", nullptr, "QMViewer.VelmoraViewer"},
      {kClsidKey + "\\Programmable", nullptr, "<no value>"},
      {kClsidKey + "\\Control", nullptr, "<no value>"},
      {kClsidKey + "\\Insertable", nullptr, "<no value>"},
      {kClsidKey + "\\InprocServer32", nullptr, module},
      {kClsidKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {kClsidKey + "\\ToolboxBitmap32", nullptr, module + ", 101"},
      {kClsidKey + "\\MiscStatus", nullptr, "0"},
      {kClsidKey + "\\MiscStatus\\1", nullptr, "131473"},
      {kClsidKey, "AppID", kAppId},  // the second spelling wins
      {kClsidKey + "\\TypeLib", nullptr, kAppId},
      {kClsidKey + "\\Elevation", "Enabled", "dword:1"},
      {kClsidKey, "LocalizedString", "@" + module + ",-101"},
      {kClsidKey + "\\Version", nullptr, "1.0"},
      {kClsidKey + "\\Implemented Categories\\{59FB2056-D625-48D0-A944-1A85B5AB2640}", nullptr,
       "CATID_AppContainerCompatible"},
      {"AppID\\" + kAppId, nullptr, "VelmoraViewerCtrl"},
      {"AppID\\" + kAppId, "DllSurrogate", ""},
      {"AppID\\QMRCtrl.DLL", "AppID", kAppId},
      {"TypeLib\\{2629D981-2C4A-48F6-BEA0-C690DDA75FC7}\\1.0", nullptr, "QMViewer 1.0 Type Library"},
      {"TypeLib\\{2629D981-2C4A-48F6-BEA0-C690DDA75FC7}\\1.0\\0\\win32", nullptr, module},
      {"Interface\\{100C5D0F-BD12-4340-8022-52CC8B31A017}", nullptr, "IVelmoraViewerCtrl"},
      {"Interface\\{100C5D0F-BD12-4340-8022-52CC8B31A017}\\TypeLib", nullptr, "{2629D981-2C4A-48F6-BEA0-C690DDA75FC7}"},
  };
  for (auto& r : rows) EXPECT_EQ(Classes(r.key, r.name), r.value) << r.key << " " << (r.name ? r.name : "(default)");

  // The ProgID without version leads to the class through its CurVer.
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"QMViewer.VelmoraViewer", &clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_VelmoraViewerCtrl);

  ASSERT_EQ(lib_->Call("DllUnregisterServer"), S_OK);
  for (const char* gone : {"QMViewer.VelmoraViewer", "QMViewer.VelmoraViewer.1", "AppID\\QMRCtrl.DLL",
                           "Interface\\{100C5D0F-BD12-4340-8022-52CC8B31A017}"})
    EXPECT_EQ(Classes(gone), "<no key>") << gone;
  EXPECT_EQ(Classes(kClsidKey), "<no key>");
  // The shared parents must survive. Any answer but "<no key>" will do, since a parent without a
  // default value reads "<no value>".
  EXPECT_NE(Classes("CLSID"), "<no key>");
  EXPECT_NE(Classes("AppID"), "<no key>");
}

TEST_F(ControlCom, MediumIntegrityOnWindows7CannotRegister) {
  // SetUp has already loaded the library at high integrity; the lower level takes effect with
  // Apply(), so only the registration itself runs as medium.
  machine_->config().integrity = plat::kIntegrityMedium;
  machine_->Apply();
  EXPECT_EQ(lib_->Call("DllRegisterServer"), E_ACCESSDENIED);
  // The refused call must also leave no class key behind.
  EXPECT_EQ(Classes(kClsidKey), "<no key>");
}

TEST_F(ControlCom, CreatedInProcessAndCalledBySlotAndByName) {
  ASSERT_EQ(lib_->Call("DllRegisterServer"), S_OK);
  IVelmoraViewerCtrl* ctrl = nullptr;
  // Creation finds the server through the registered class, so DllRegisterServer has to come
  // first.
  ASSERT_EQ(CoCreateInstance(&CLSID_VelmoraViewerCtrl, nullptr, CLSCTX_INPROC_SERVER, &IID_IVelmoraViewerCtrl,
                             reinterpret_cast<void**>(&ctrl)),
            S_OK);
  ASSERT_TRUE(ctrl);
  // The live object keeps the answer at S_FALSE. The reference lib_ holds on the module is a
  // separate count, which is why S_OK can come back at the end while lib_ is still loaded.
  EXPECT_EQ(lib_->Call("DllCanUnloadNow"), S_FALSE);

  BSTR title = SysAllocString(u"\xD55C\xAE00 title");
  EXPECT_EQ(ctrl->put_TitleDesc(title), S_OK);  // slot 16
  // Freed before the getter runs, so the control must hold its own copy of the text.
  SysFreeString(title);
  BSTR got = nullptr;
  ASSERT_EQ(ctrl->get_TitleDesc(&got), S_OK);
  EXPECT_EQ(std::u16string(got, SysStringLen(got)), u"\xD55C\xAE00 title");
  // The getter hands over a string that the caller frees.
  SysFreeString(got);

  // By name: dispids as tabled, a method that is not there yet answers E_NOTIMPL.
  const struct {
    const char16_t* name;
    DISPID id;
  } names[] = {{u"SMIMEHeader", 1}, {u"viewertype", 6}, {u"GetMailMsg", 10}, {u"SaveAttachMode", 17}, {u"DeleteAttach", 20}};
  for (auto& n : names) {
    // LPOLESTR is not const, so the literal is copied into a writable string that lives through
    // the call.
    std::u16string s = n.name;
    LPOLESTR p[] = {s.data()};
    // No expected dispid is 0, so an id left unwritten shows up as a mismatch.
    DISPID id = 0;
    EXPECT_EQ(ctrl->GetIDsOfNames(IID_IUnknown, p, 1, 0, &id), S_OK);
    EXPECT_EQ(id, n.id);
  }
  VARIANT r;
  VariantInit(&r);
  // Dispid 5 reads back the title that was put through the slot, so both routes must reach the
  // same state.
  EXPECT_EQ(ctrl->Invoke(5, IID_IUnknown, 0, DISPATCH_PROPERTYGET, nullptr, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(r.bstrVal), u"\xD55C\xAE00 title");
  // Frees the returned string and leaves the variant empty, ready to take the next call's result.
  VariantClear(&r);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // ShowQMMailInfo by dispid: nothing to show before a decode, and no sheet.
  EXPECT_EQ(ctrl->Invoke(11, IID_IUnknown, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), S_OK);

  // Object safety: both options for interfaces it has, none beyond.
  IObjectSafety* safety = nullptr;
  ASSERT_EQ(ctrl->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
  DWORD supported = 0, enabled = 0;
  // The second argument is the mask of options to change, the third their new values: only bit 1
  // is switched on, so the query below gives 3 supported and 1 enabled.
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), S_OK);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, 3u);
  EXPECT_EQ(enabled, 1u);
  // Bit 4 lies outside the supported mask 3.
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4), E_FAIL);
  // The option is a valid one here; the call fails because of the interface.
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, 1, 1), E_NOINTERFACE);
  // QueryInterface added a reference; if it were kept, the object would outlive ctrl->Release()
  // and the last check would see S_FALSE.
  safety->Release();

  ctrl->Release();
  EXPECT_EQ(lib_->Call("DllCanUnloadNow"), S_OK);
}

TEST_F(ControlCom, VersionBlockNamesTheModule) {
  char path[1024];
  strcpy(path, ctrltest::kInstalled);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));
  // Points into block and is not freed on its own, so block must outlive every use of it.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
  // Each DWORD packs two 16-bit parts, the higher first: 2 and 9 here, 2 and 0 in the next, which
  // makes version 2.9.2.0.
  EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 9u);
  EXPECT_EQ(fixed->dwFileVersionLS, (2u << 16) | 0u);
  for (auto [field, want] : {std::pair{"InternalName", "QMViewer"}, std::pair{"OriginalFilename", "QMRCtrl.DLL"},
                             std::pair{"FileDescription", "QMViewer Module"}}) {
    char* text = nullptr;
    // The subblock's eight hex digits are language, then code page: 0412 and 03b5 (949). The
    // strings are found only under the exact pair stored in the block.
    ASSERT_TRUE(VerQueryValueA(block.data(), (std::string("\\StringFileInfo\\041203b5\\") + field).c_str(),
                               reinterpret_cast<void**>(&text), &len))
        << field;
    EXPECT_STREQ(text, want);
  }
}

}  // namespace
