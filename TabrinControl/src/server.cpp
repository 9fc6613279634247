// The server around TabrinElevation: the proxy and stub its elevated instance
// is called through, the class factory, registration and the exports.
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/user.h>

#include <bit>

#include "page_setup.h"

namespace tabrin {
namespace {

// The registrar script's LocalizedString refers to 101 by number, so the two have to change
// together.
const plat::ui::StringResource kStrings[] = {
    {100, "TabrinControl"},
    {101, "권한상승"},  // the name the elevation prompt shows
};
// The variable exists for its initializer, which registers the strings during the library's static
// initialization.
const bool kStringsRegistered = [] {
  plat::ui::RegisterStringResources(static_cast<const void*>(&kStrings), std::span(kStrings));
  return true;
}();

// The wire carries 32-bit integers: a margin travels as its float's bits.
LONG Bits(float f) { return std::bit_cast<LONG>(f); }
// Undoes Bits exactly: 0.75 travels as 1061158912 and comes back as 0.75, where a conversion to an
// integer would have cut it to 0.
float FromBits(LONG l) { return std::bit_cast<float>(l); }

// The caller's side of the interface. The number given to Call selects the case in ElevationStub,
// so both lists must keep the same numbering.
class ElevationProxy final : public plat::com::Proxy<ITabrinElevation> {
 public:
  using Proxy::Proxy;
  HRESULT Test(int* a) override { return Call(0, a); }
  HRESULT ExChangePageInfo(float l, float r, float t, float b, int* n) override {
    // Passes five arguments, the four margins as integers and the result pointer; the stub insists
    // on that count and order.
    return Call(1, Bits(l), Bits(r), Bits(t), Bits(b), n);
  }
  HRESULT RestorePageInfo(int* a) override { return Call(2, a); }
};

// The serving side: unpacks a call and runs it on the real object. Test and RestorePageInfo have
// only an int pointer and go through the generic Invoke; the margins need their bits turned back
// into floats and are unpacked by hand.
HRESULT ElevationStub(IUnknown* unk, uint32_t method, const plat::com::Frame& in, plat::com::Frame& out) {
  auto* obj = static_cast<ITabrinElevation*>(unk);
  switch (method) {
    case 0:
      return plat::com::stub::Invoke(obj, &ITabrinElevation::Test, in, out);
    case 1: {
      if (in.size() != 5) return DISP_E_BADPARAMCOUNT;
      // The kinds are checked before any i4 is read, so a value of another kind is refused instead
      // of being taken for a margin's bits.
      for (size_t i = 0; i < 4; ++i)
        if (in[i].kind != plat::com::WireValue::kI4) return DISP_E_TYPEMISMATCH;
      int n = 0;
      const HRESULT hr =
          obj->ExChangePageInfo(FromBits(in[0].i4), FromBits(in[1].i4), FromBits(in[2].i4), FromBits(in[3].i4), &n);
      // S_FALSE, the object's answer when the page setup was not changed, is no failure here: the
      // result is still sent and the code reaches the caller.
      if (FAILED(hr)) return hr;
      out.clear();
      // The answer keeps the parameter positions: slots 0 to 3 belong to the margins and carry
      // nothing back, slot 4 is the result.
      out.resize(5);
      out[4].kind = plat::com::WireValue::kI4;
      out[4].i4 = n;
      return hr;
    }
    case 2:
      return plat::com::stub::Invoke(obj, &ITabrinElevation::RestorePageInfo, in, out);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// Both ends need the entry: the surrogate that serves the object and the page
// that calls it. It holds this library's code, so it goes when the library unloads.
struct Registration {
  Registration() {
    plat::com::RegisterInterface(
        IID_ITabrinElevation,
        [](std::shared_ptr<plat::com::Connection> c) -> IUnknown* { return new ElevationProxy(c, IID_ITabrinElevation); },
        ElevationStub);
  }
  ~Registration() { plat::com::UnregisterInterface(IID_ITabrinElevation); }
} g_registration;

// Serves registering and unregistering alike. NoRemove protects the CLSID and AppID keys, which
// all classes of the machine share, while ForceRemove clears the class's own key before writing
// it. The class's AppID value must equal the key below that holds DllSurrogate, since a library
// needs a surrogate process to run elevated.
constexpr const char* kRegistrarScript = R"(HKCR
{
	TabrinControl.TabrinElevation.1 = s 'TabrinElevation Class'
	{
		CLSID = s '{984F2926-34EA-4C9F-8EC8-5CB5EA8F1263}'
	}
	TabrinControl.TabrinElevation = s 'TabrinElevation Class'
	{
		CLSID = s '{984F2926-34EA-4C9F-8EC8-5CB5EA8F1263}'
		CurVer = s 'TabrinControl.TabrinElevation.1'
	}
	NoRemove CLSID
	{
		ForceRemove {984F2926-34EA-4C9F-8EC8-5CB5EA8F1263} = s 'TabrinElevation Class'
		{
			ProgID = s 'TabrinControl.TabrinElevation.1'
			VersionIndependentProgID = s 'TabrinControl.TabrinElevation'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'TypeLib' = s '{EA7CE277-C444-4595-8F74-2578BF7F3B86}'
			'Version' = s '1.0'
			Elevation
			{
				val Enabled = d '1'
			}
			val LocalizedString = s '@%MODULE%,-101'
			val AppID = s '{BE752022-4159-46e6-A204-B069F8BF3189}'
		}
	}
	NoRemove AppID
	{
		'{BE752022-4159-46e6-A204-B069F8BF3189}' = s 'TabrinElevation'
		{
			val DllSurrogate = s ''
		}
		'TabrinElevation.DLL'
		{
			val AppID = s '{BE752022-4159-46e6-A204-B069F8BF3189}'
		}
	}
}
)";

// The function's own address leads to the library's file, not to that of the program that loaded
// it.
std::string ModulePath() { return plat::com::ModuleFileOf(reinterpret_cast<const void*>(&ModulePath)); }

plat::com::TypeLibInfo TypeLib() {
  plat::com::TypeLibInfo t;
  t.libid = LIBID_TABRINCONTROLLib;
  t.help = "TabrinControl 1.0 Type Library";
  t.path = ModulePath();
  t.interfaces.push_back({IID_ITabrinElevation, "ITabrinElevation"});
  return t;
}

}  // namespace
}  // namespace tabrin

using namespace tabrin;

// TabrinElevation's constructor and destructor keep g_objects, so a living object counts against
// unloading.
PLAT_API HRESULT DllCanUnloadNow(void) { return plat::com::ServerCounts{g_objects, g_locks}.CanUnloadNow(); }

PLAT_API HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out) {
  return plat::com::GetClassObject<TabrinElevation>(CLSID_TabrinElevation, {g_objects, g_locks}, clsid, iid, out);
}

PLAT_API HRESULT DllRegisterServer(void) {
  // Building the script's replacements and the type library data allocates, and an exception must
  // not leave a COM export; E_OUTOFMEMORY is the result given for that case.
  return plat::Guarded(E_OUTOFMEMORY, [] {
    return plat::com::RegisterServer(kRegistrarScript, {{"MODULE", ModulePath()}}, TypeLib());
  });
}

PLAT_API HRESULT DllUnregisterServer(void) {
  return plat::Guarded(E_OUTOFMEMORY, [] {
    // Takes the same script, module path and type library data as registration, so that what is
    // removed matches what was written.
    return plat::com::UnregisterServer(kRegistrarScript, {{"MODULE", ModulePath()}}, TypeLib());
  });
}
