// The registrar script, ProgIDs and late-bound calls of in-process servers.
// (Loading a real in-process server is shown with the viewer control.)
#include <gtest/gtest.h>
#include <machine_fixture.h>

#include <plat/com_inproc.h>
#include <plat/registry.h>

#include <memory>
#include <string>

namespace {

std::string Default(const std::string& sub, const char* name = nullptr) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[512];
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return "<no value>";
  if (type == REG_DWORD) return "dword:" + std::to_string(*reinterpret_cast<DWORD*>(buf));
  return std::string(buf);
}

constexpr const char* kScript = R"(
HKCR
{
  Test.Thing.1 = s 'Thing'
  {
    CLSID = s '{11111111-2222-3333-4444-555555555555}'
  }
  Test.Thing = s 'Thing'
  {
    CurVer = s 'Test.Thing.1'
  }
  NoRemove CLSID
  {
    ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Thing Class'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
      Elevation
      {
        val Enabled = d '1'
      }
      val LocalizedString = s '@%MODULE%,-101'
    }
  }
}
)";

class Registrar : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
  }
  std::map<std::string, std::string> vars_{{"MODULE", "C:\\x\\T.dll"}};
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
};

TEST_F(Registrar, WritesReplacesAndRemovesAsMarked) {
  const std::string clsid = "CLSID\\{11111111-2222-3333-4444-555555555555}";
  ASSERT_EQ(plat::com::RunRegistrarScript(kScript, vars_, true), S_OK);
  EXPECT_EQ(Default(clsid), "Thing Class");
  EXPECT_EQ(Default(clsid + "\\InprocServer32"), "C:\\x\\T.dll");
  EXPECT_EQ(Default(clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(Default(clsid + "\\Elevation", "Enabled"), "dword:1");
  EXPECT_EQ(Default(clsid, "LocalizedString"), "@C:\\x\\T.dll,-101");

  // A key marked ForceRemove is replaced whole: what was added under it goes.
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, (clsid + "\\Stale").c_str(), &k), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(plat::com::RunRegistrarScript(kScript, vars_, true), S_OK);
  EXPECT_EQ(Default(clsid + "\\Stale"), "<no key>");

  CLSID got{};
  ASSERT_EQ(CLSIDFromProgID(u"Test.Thing", &got), S_OK);  // through CurVer
  EXPECT_EQ(plat::com::GuidText(got), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(CLSIDFromProgID(u"Test.None", &got), CO_E_CLASSSTRING);

  // Removal: the NoRemove root stays, the rest goes.
  ASSERT_EQ(plat::com::RunRegistrarScript(kScript, vars_, false), S_OK);
  EXPECT_EQ(Default(clsid), "<no key>");
  EXPECT_EQ(Default("Test.Thing.1"), "<no key>");
  EXPECT_NE(Default("CLSID"), "<no key>");
}

TEST_F(Registrar, RefusesMalformedScriptsAndReportsRefusedWrites) {
  for (const char* bad : {"HKCR { A = s 'x' ", "HKXX { }", "HKCR { A = s x }", "HKCR { val = s 'x' }"})
    EXPECT_EQ(plat::com::RunRegistrarScript(bad, vars_, true), DISP_E_EXCEPTION) << bad;
  // At medium integrity on Windows 7 the machine's classes are not writable.
  machine_->config().integrity = plat::kIntegrityMedium;
  machine_->Apply();
  EXPECT_EQ(plat::com::RunRegistrarScript(kScript, vars_, true), E_ACCESSDENIED);
  EXPECT_EQ(Default("Test.Thing"), "<no key>");
}

TEST(DispatchTable, CallsByNameAndDispidWithArgumentsInCallOrder) {
  plat::com::DispatchTable t;
  std::u16string prop = u"old";
  t.Add({u"Title", 5, [&](VARIANT* r) { r->vt = VT_BSTR; r->bstrVal = SysAllocString(prop.c_str()); return S_OK; },
         [&](const VARIANT& v) { prop.assign(v.bstrVal, SysStringLen(v.bstrVal)); return S_OK; }, nullptr, 0});
  t.Add({u"Sub", 9, nullptr, nullptr,
         [](std::vector<VARIANT>& a, VARIANT* r) {
           LONG x = 0, y = 0;
           if (FAILED(plat::com::VariantToInt(a[0], &x)) || FAILED(plat::com::VariantToInt(a[1], &y))) return DISP_E_TYPEMISMATCH;
           r->vt = VT_I4;
           r->lVal = x - y;
           return S_OK;
         }, 2});
  OLECHAR name[] = u"sUB";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(t.GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, 9);
  OLECHAR none[] = u"Nope";
  names[0] = none;
  EXPECT_EQ(t.GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);

  VARIANT args[2];  // reversed, as IDispatch passes them: Sub(10, "3")
  args[1].vt = VT_I4;
  args[1].lVal = 10;
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(u"3");
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(t.Invoke(9, DISPATCH_METHOD, &dp, &r), S_OK);
  EXPECT_EQ(r.lVal, 7);
  dp.cArgs = 1;
  EXPECT_EQ(t.Invoke(9, DISPATCH_METHOD, &dp, &r), DISP_E_PARAMNOTOPTIONAL);
  EXPECT_EQ(t.Invoke(9, DISPATCH_PROPERTYGET, nullptr, &r), DISP_E_MEMBERNOTFOUND);
  SysFreeString(args[0].bstrVal);

  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"new");
  DISPPARAMS put{&v, nullptr, 1, 0};
  ASSERT_EQ(t.Invoke(5, DISPATCH_PROPERTYPUT, &put, nullptr), S_OK);
  VariantClear(&v);
  ASSERT_EQ(t.Invoke(5, DISPATCH_PROPERTYGET, nullptr, &r), S_OK);
  EXPECT_EQ(std::u16string(r.bstrVal), u"new");
  VariantClear(&r);
}

}  // namespace
