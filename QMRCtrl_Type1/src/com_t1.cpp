// The COM class of the control: interfaces, members by name, persistence,
// object safety, the class factory, registration and the module's exports.
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/text.h>

#include "com_parts.h"
#include "viewer_t1.h"
#include "zrqv_viewer_log.h"

// Connects the control to COM: its text properties are reachable by dispatch id and through a
// property bag, and the exports at the end create, register and unregister the class. One set of
// getters and setters on the viewer serves both the dispatch table and the bag. Load and Save walk
// the same name list, so a value saved under a name is read back into the property it came from.
// Registration and removal share one script, module path and type library description.
PLAT_MODULE_VERSION_EX(2, 9, 1, 4, "Brenmoor", "QMJViewer Module", "QMJViewer", "QMJViewer", "QMJViewer.DLL");

namespace qmrctrl::t1 {
namespace {

using plat::com::DispMember;
using V = CVelmoraViewerT1;

DispMember Property(std::u16string name, DISPID id, V* self, HRESULT (V::*get)(BSTR*), HRESULT (V::*put)(BSTR)) {
  return BstrProperty(std::move(name), id, self, get, put);
}

// The second edition's registration less its elevation entries (the
// Elevation key, the localized string and the application id).
constexpr const char* kRegistrarScript = R"(HKCR
{
	QMViewerT1.VelmoraViewer.1 = s 'VelmoraViewerCtrlT1 Class'
	{
		CLSID = s '{1B73CEBD-94BB-476F-8AF2-D365EBFDD96A}'
	}
	QMViewerT1.VelmoraViewer = s 'VelmoraViewerCtrlT1 Class'
	{
		CLSID = s '{1B73CEBD-94BB-476F-8AF2-D365EBFDD96A}'
		CurVer = s 'QMViewerT1.VelmoraViewer.1'
	}
	NoRemove CLSID
	{
		ForceRemove {1B73CEBD-94BB-476F-8AF2-D365EBFDD96A} = s 'VelmoraViewerCtrlT1 Class'
		{
			ProgID = s 'QMViewerT1.VelmoraViewer.1'
			VersionIndependentProgID = s 'QMViewerT1.VelmoraViewer'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			ForceRemove 'Control'
			ForceRemove 'Insertable'
			ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 101'
			'MiscStatus' = s '0'
			{
				'1' = s '131473'
			}
			'TypeLib' = s '{A609804C-91DF-4A3D-AC97-4918C54112F9}'
			'Version' = s '1.0'
			'Implemented Categories'
			{
				'{59FB2056-D625-48D0-A944-1A85B5AB2640}' = s 'CATID_AppContainerCompatible'
			}
		}
	}
}
)";

// The function passes its own address, so the path asked for is that of the module holding this
// code and not of the host process.
std::string ModulePath() { return plat::com::ModuleFileOf(reinterpret_cast<const void*>(&ModulePath)); }

plat::com::TypeLibInfo TypeLib() {
  plat::com::TypeLibInfo t;
  t.libid = LIBID_QMVIEWERCTRLT1Lib;
  t.help = "QMVeiwerT1 1.0 Type Library";
  t.path = ModulePath();
  t.interfaces.push_back({IID_IVelmoraViewerCtrlT1, "IVelmoraViewerCtrlT1"});
  return t;
}

// The persistence map after the extent, in its order.
const std::pair<const char16_t*, std::pair<HRESULT (V::*)(BSTR*), HRESULT (V::*)(BSTR)>> kPersisted[] = {
    {u"smime_header", {&V::get_SMIMEHeader, &V::put_SMIMEHeader}},
    {u"smime_body", {&V::get_SMIMEBody, &V::put_SMIMEBody}},
    {u"info_msg", {&V::get_InfoMsg, &V::put_InfoMsg}},
    {u"ui_option", {&V::get_UIOption, &V::put_UIOption}},
    {u"ui_desc", {&V::get_TitleDesc, &V::put_TitleDesc}},
};

}  // namespace

// Clients may bind to these ids at compile time, so each id has to stay with its name. The bag
// uses other names for the same accessors: SMIMEHeader has id 1 here and is persisted as
// smime_header.
void BuildDispatchT1(plat::com::DispatchTable& t, V* s) {
  t.Add(Property(u"SMIMEHeader", 1, s, &V::get_SMIMEHeader, &V::put_SMIMEHeader));
  t.Add(Property(u"SMIMEBody", 2, s, &V::get_SMIMEBody, &V::put_SMIMEBody));
  t.Add(Property(u"InfoMsg", 3, s, &V::get_InfoMsg, &V::put_InfoMsg));
  t.Add(Property(u"UIOption", 4, s, &V::get_UIOption, &V::put_UIOption));
  t.Add(Property(u"TitleDesc", 5, s, &V::get_TitleDesc, &V::put_TitleDesc));
}

HRESULT V::Load(IPropertyBag* bag, IErrorLog* log) {
  if (!bag) return E_POINTER;
  ZRQV_VLOG(ZRQV_LOG_TRACE, "Load");
  LoadExtent(bag, log, &extent_cx_, &extent_cy_);
  for (auto& [name, access] : kPersisted) {
    VARIANT v;
    VariantInit(&v);
    // The empty variant leaves the type to the bag, and the text is made by conversion afterwards.
    // A name that cannot be read leaves its property untouched, and Load still returns S_OK.
    if (SUCCEEDED(bag->Read(name, &v, log))) {
      // Starts as null because SysFreeString also runs when the conversion fails, and it accepts
      // null.
      BSTR b = nullptr;
      if (SUCCEEDED(plat::com::VariantToBstr(v, &b))) (this->*access.second)(b);
      SysFreeString(b);
    }
    VariantClear(&v);
  }
  return S_OK;
}

HRESULT V::Save(IPropertyBag* bag, BOOL, BOOL) {
  if (!bag) return E_POINTER;
  for (auto& [name, access] : kPersisted) {
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED((this->*access.first)(&v.bstrVal))) {
      // The type is set only once the getter has succeeded. After a failure the variant is still
      // VT_EMPTY, so VariantClear does not try to free bstrVal.
      v.vt = VT_BSTR;
      bag->Write(name, &v);
    }
    VariantClear(&v);
  }
  return S_OK;
}


}  // namespace qmrctrl::t1

using namespace qmrctrl::t1;

PLAT_API HRESULT DllCanUnloadNow(void) { return plat::com::ServerCounts{g_objects, g_locks}.CanUnloadNow(); }

PLAT_API HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out) {
  return plat::com::GetClassObject<CVelmoraViewerT1>(CLSID_VelmoraViewerCtrlT1, {g_objects, g_locks}, clsid, iid, out);
}

PLAT_API HRESULT DllRegisterServer(void) {
  // Building the path and the type library description allocates, and a C++ exception must not
  // cross an exported COM function.
  return plat::Guarded(E_OUTOFMEMORY, [] {
    return plat::com::RegisterServer(kRegistrarScript, {{"MODULE", ModulePath()}}, TypeLib());
  });
}

PLAT_API HRESULT DllUnregisterServer(void) {
  return plat::Guarded(E_OUTOFMEMORY, [] {
    return plat::com::UnregisterServer(kRegistrarScript, {{"MODULE", ModulePath()}}, TypeLib());
  });
}
