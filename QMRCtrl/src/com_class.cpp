// The COM class of the control: interfaces, members by name, persistence,
// object safety, the class factory, registration and the module's exports.
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/text.h>

#include "com_parts.h"
#include "viewer.h"
#include "zrqv_viewer_log.h"

PLAT_MODULE_VERSION_EX(2, 9, 2, 0, "Brenmoor", "QMViewer Module", "QMViewer", "QMViewer", "QMRCtrl.DLL");

namespace qmrctrl {
namespace {

using plat::com::DispMember;

HRESULT ArgBstr(const VARIANT& v, BSTR* out) { return plat::com::VariantToBstr(v, out); }

// A BSTR property's get and put through the vtable.
DispMember Property(std::u16string name, DISPID id, CVelmoraViewer* self, HRESULT (CVelmoraViewer::*get)(BSTR*),
                    HRESULT (CVelmoraViewer::*put)(BSTR)) {
  return BstrProperty(std::move(name), id, self, get, put);
}

// A method; args come converted by the caller's lambda.
DispMember Method(std::u16string name, DISPID id, UINT argc,
                  std::function<HRESULT(std::vector<VARIANT>&, VARIANT*)> call) {
  DispMember m;
  m.name = std::move(name);
  m.id = id;
  m.argc = argc;
  m.call = std::move(call);
  return m;
}

HRESULT IntResult(HRESULT hr, int value, VARIANT* r) {
  if (SUCCEEDED(hr)) {
    r->vt = VT_I4;
    r->lVal = value;
  }
  return hr;
}

// The BSTR arguments of a method, freed with the holder.
struct Bstrs {
  std::vector<BSTR> v;
  ~Bstrs() {
    for (BSTR b : v) SysFreeString(b);
  }
  HRESULT Take(std::vector<VARIANT>& args, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      BSTR b = nullptr;
      HRESULT hr = ArgBstr(args[i], &b);
      if (FAILED(hr)) return hr;
      v.push_back(b);
    }
    return S_OK;
  }
};

constexpr const char* kRegistrarScript = R"(HKCR
{
	QMViewer.VelmoraViewer.1 = s 'VelmoraViewerCtrl Class'
	{
		CLSID = s '{0002F5D3-333A-4073-BC2E-7CDFD9FB83C3}'
	}
	QMViewer.VelmoraViewer = s 'VelmoraViewerCtrl Class'
	{
		CLSID = s '{0002F5D3-333A-4073-BC2E-7CDFD9FB83C3}'
		CurVer = s 'QMViewer.VelmoraViewer.1'
	}
	NoRemove CLSID
	{
		ForceRemove {0002F5D3-333A-4073-BC2E-7CDFD9FB83C3} = s 'VelmoraViewerCtrl Class'
		{
			ProgID = s 'QMViewer.VelmoraViewer.1'
			VersionIndependentProgID = s 'QMViewer.VelmoraViewer'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			val AppID = s '%APPID%'
			ForceRemove 'Control'
			ForceRemove 'Insertable'
			ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 101'
			'MiscStatus' = s '0'
			{
				'1' = s '131473'
			}
			val AppID = s '{2629D981-2C4A-48f6-BEA0-C690DDA75FC7}'
			'TypeLib' = s '{2629D981-2C4A-48f6-BEA0-C690DDA75FC7}'
			Elevation
			{
				val Enabled = d '1'
			}
			val LocalizedString = s '@%MODULE%,-101'
			'Version' = s '1.0'
			'Implemented Categories'
			{
				'{59FB2056-D625-48D0-A944-1A85B5AB2640}' = s 'CATID_AppContainerCompatible'
			}
		}
	}
	NoRemove AppID
	{
		'{2629D981-2C4A-48f6-BEA0-C690DDA75FC7}' = s 'VelmoraViewerCtrl'
		{
			val DllSurrogate = s ''
		}
		'QMRCtrl.DLL'
		{
			val AppID = s '{2629D981-2C4A-48f6-BEA0-C690DDA75FC7}'
		}
	}
}
)";

std::string ModulePath() { return plat::com::ModuleFileOf(reinterpret_cast<const void*>(&ModulePath)); }

plat::com::TypeLibInfo TypeLib() {
  plat::com::TypeLibInfo t;
  t.libid = LIBID_QMVIEWERCTRLLib;
  t.help = "QMViewer 1.0 Type Library";
  t.path = ModulePath();
  t.interfaces.push_back({IID_IVelmoraViewerCtrl, "IVelmoraViewerCtrl"});
  return t;
}

std::map<std::string, std::string> ScriptVars() {
  return {{"MODULE", ModulePath()}, {"APPID", plat::com::GuidText(LIBID_QMVIEWERCTRLLib)}};
}

}  // namespace

void BuildDispatch(plat::com::DispatchTable& t, CVelmoraViewer* s) {
  using V = CVelmoraViewer;
  t.Add(Property(u"SMIMEHeader", 1, s, &V::get_SMIMEHeader, &V::put_SMIMEHeader));
  t.Add(Property(u"SMIMEBody", 2, s, &V::get_SMIMEBody, &V::put_SMIMEBody));
  t.Add(Property(u"InfoMsg", 3, s, &V::get_InfoMsg, &V::put_InfoMsg));
  t.Add(Property(u"UIOption", 4, s, &V::get_UIOption, &V::put_UIOption));
  t.Add(Property(u"TitleDesc", 5, s, &V::get_TitleDesc, &V::put_TitleDesc));
  t.Add(Property(u"ViewerType", 6, s, &V::get_ViewerType, &V::put_ViewerType));
  t.Add(Property(u"QMState", 7, s, &V::get_QMState, &V::put_QMState));
  t.Add(Property(u"IsAttachFile", 8, s, &V::get_IsAttachFile, &V::put_IsAttachFile));
  auto charset_text = [s](HRESULT (V::*fn)(int, BSTR*)) {
    return [s, fn](std::vector<VARIANT>& a, VARIANT* r) {
      LONG cs = 0;
      HRESULT hr = plat::com::VariantToInt(a[0], &cs);
      if (FAILED(hr)) return hr;
      BSTR b = nullptr;
      hr = (s->*fn)((int)cs, &b);
      if (SUCCEEDED(hr)) {
        r->vt = VT_BSTR;
        r->bstrVal = b;
      }
      return hr;
    };
  };
  t.Add(Method(u"GetInfoMsg", 9, 1, charset_text(&V::GetInfoMsg)));
  t.Add(Method(u"GetMailMsg", 10, 1, charset_text(&V::GetMailMsg)));
  t.Add(Method(u"ShowQMMailInfo", 11, 0, [s](std::vector<VARIANT>&, VARIANT*) { return s->ShowQMMailInfo(); }));
  t.Add(Method(u"ShowQMMailAttach", 12, 0, [s](std::vector<VARIANT>&, VARIANT*) { return s->ShowQMMailAttach(); }));
  t.Add(Method(u"SetPhoneData", 13, 2, [s](std::vector<VARIANT>& a, VARIANT* r) {
    Bstrs b;
    LONG vender = 0;
    HRESULT hr = b.Take(a, 1);
    if (SUCCEEDED(hr)) hr = plat::com::VariantToInt(a[1], &vender);
    int ret = 0;
    if (SUCCEEDED(hr)) hr = s->SetPhoneData(b.v[0], (int)vender, &ret);
    return IntResult(hr, ret, r);
  }));
  t.Add(Method(u"QMMailPrint", 14, 1, [s](std::vector<VARIANT>& a, VARIANT*) {
    LONG v = 0;
    HRESULT hr = plat::com::VariantToInt(a[0], &v);
    return FAILED(hr) ? hr : s->QMMailPrint((int)v);
  }));
  auto five = [s](HRESULT (V::*fn)(BSTR, BSTR, BSTR, BSTR, BSTR, int*)) {
    return [s, fn](std::vector<VARIANT>& a, VARIANT* r) {
      Bstrs b;
      HRESULT hr = b.Take(a, 5);
      int ret = 0;
      if (SUCCEEDED(hr)) hr = (s->*fn)(b.v[0], b.v[1], b.v[2], b.v[3], b.v[4], &ret);
      return IntResult(hr, ret, r);
    };
  };
  t.Add(Method(u"SaveAttachFileDlg", 15, 5, five(&V::SaveAttachFileDlg)));
  t.Add(Method(u"SaveAttachFile", 16, 5, five(&V::SaveAttachFile)));
  t.Add(Property(u"SaveAttachMode", 17, s, &V::get_SaveAttachMode, &V::put_SaveAttachMode));
  t.Add(Method(u"SaveAttachAddDlg", 18, 6, [s](std::vector<VARIANT>& a, VARIANT* r) {
    Bstrs b;
    LONG last = 0;
    HRESULT hr = b.Take(a, 5);
    if (SUCCEEDED(hr)) hr = plat::com::VariantToInt(a[5], &last);
    int ret = 0;
    if (SUCCEEDED(hr)) hr = s->SaveAttachAddDlg(b.v[0], b.v[1], b.v[2], b.v[3], b.v[4], last, &ret);
    return IntResult(hr, ret, r);
  }));
  t.Add(Method(u"SaveAttachAdd", 19, 6, [s](std::vector<VARIANT>& a, VARIANT* r) {
    Bstrs b;
    HRESULT hr = b.Take(a, 6);
    int ret = 0;
    if (SUCCEEDED(hr)) hr = s->SaveAttachAdd(b.v[0], b.v[1], b.v[2], b.v[3], b.v[4], b.v[5], &ret);
    return IntResult(hr, ret, r);
  }));
  t.Add(Method(u"DeleteAttach", 20, 1, [s](std::vector<VARIANT>& a, VARIANT* r) {
    Bstrs b;
    HRESULT hr = b.Take(a, 1);
    int ret = 0;
    if (SUCCEEDED(hr)) hr = s->DeleteAttach(b.v[0], &ret);
    return IntResult(hr, ret, r);
  }));
}

// The persistence map, in its order: the extent, then the properties.
HRESULT CVelmoraViewer::Load(IPropertyBag* bag, IErrorLog* log) {
  if (!bag) return E_POINTER;
  ZRQV_VLOG(ZRQV_LOG_TRACE, "Load");
  LoadExtent(bag, log, &extent_cx_, &extent_cy_);
  static const std::pair<const char16_t*, HRESULT (CVelmoraViewer::*)(BSTR)> kMap[] = {
      {u"smime_header", &CVelmoraViewer::put_SMIMEHeader}, {u"smime_body", &CVelmoraViewer::put_SMIMEBody},
      {u"info_msg", &CVelmoraViewer::put_InfoMsg},         {u"ui_option", &CVelmoraViewer::put_UIOption},
      {u"ui_desc", &CVelmoraViewer::put_TitleDesc},        {u"viewer_type", &CVelmoraViewer::put_ViewerType},
      {u"save_attach_mode", &CVelmoraViewer::put_SaveAttachMode},
  };
  for (auto& [name, put] : kMap) {
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(bag->Read(name, &v, log))) {
      BSTR b = nullptr;
      if (SUCCEEDED(plat::com::VariantToBstr(v, &b))) (this->*put)(b);
      SysFreeString(b);
    }
    VariantClear(&v);
  }
  return S_OK;
}

HRESULT CVelmoraViewer::Save(IPropertyBag* bag, BOOL, BOOL) {
  if (!bag) return E_POINTER;
  static const std::pair<const char16_t*, HRESULT (CVelmoraViewer::*)(BSTR*)> kMap[] = {
      {u"smime_header", &CVelmoraViewer::get_SMIMEHeader}, {u"smime_body", &CVelmoraViewer::get_SMIMEBody},
      {u"info_msg", &CVelmoraViewer::get_InfoMsg},         {u"ui_option", &CVelmoraViewer::get_UIOption},
      {u"ui_desc", &CVelmoraViewer::get_TitleDesc},        {u"viewer_type", &CVelmoraViewer::get_ViewerType},
      {u"save_attach_mode", &CVelmoraViewer::get_SaveAttachMode},
  };
  for (auto& [name, get] : kMap) {
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED((this->*get)(&v.bstrVal))) {
      v.vt = VT_BSTR;
      bag->Write(name, &v);
    }
    VariantClear(&v);
  }
  return S_OK;
}


}  // namespace qmrctrl

using namespace qmrctrl;

PLAT_API HRESULT DllCanUnloadNow(void) { return plat::com::ServerCounts{g_objects, g_locks}.CanUnloadNow(); }

PLAT_API HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out) {
  return plat::com::GetClassObject<CVelmoraViewer>(CLSID_VelmoraViewerCtrl, {g_objects, g_locks}, clsid, iid, out);
}

PLAT_API HRESULT DllRegisterServer(void) {
  return plat::Guarded(E_OUTOFMEMORY,
                       [] { return plat::com::RegisterServer(kRegistrarScript, ScriptVars(), TypeLib()); });
}

PLAT_API HRESULT DllUnregisterServer(void) {
  return plat::Guarded(E_OUTOFMEMORY,
                       [] { return plat::com::UnregisterServer(kRegistrarScript, ScriptVars(), TypeLib()); });
}
