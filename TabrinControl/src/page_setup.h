// TabrinElevation, the one class of the page-setup server, and the page-setup
// values it reads and writes.
#pragma once
#include <TabrinControl.h>
#include <plat/com_inproc.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace tabrin {

// The values under HKCU "Software\Microsoft\Internet Explorer\PageSetup", in
// the order they are saved, written and restored.
inline constexpr std::array<const char*, 6> kPageSetupNames = {"header",      "footer",     "margin_left",
                                                               "margin_right", "margin_top", "margin_bottom"};

// A missing key or value reads as the empty text.
std::array<std::string, 6> ReadPageSetup();
// false (nothing written) when the key cannot be opened for writing.
bool WritePageSetup(const std::array<std::string, 6>& values);

class TabrinElevation final : public plat::com::DispatchObject<ITabrinElevation> {
 public:
  TabrinElevation();
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ex,
                 UINT* arg_err) override;
  HRESULT Test(int* nRet) override;
  HRESULT ExChangePageInfo(float left, float right, float top, float bottom, int* nResult) override;
  HRESULT RestorePageInfo(int* nReturn) override;

 private:
  ~TabrinElevation() override;
  static plat::com::DispMember Member(std::u16string name, DISPID id, UINT argc,
                                      std::function<HRESULT(std::vector<VARIANT>&, VARIANT*)> call);
  static HRESULT IntResult(HRESULT hr, int value, VARIANT* r);
  static HRESULT VariantToFloat(const VARIANT& v, float* out);

  plat::com::DispatchTable dispatch_;
  // The user's values, read at the first change that no restore has followed
  // yet: a second change before the restore must not take the job's own
  // values for the user's.
  std::array<std::string, 6> saved_;
  bool saved_any_ = false;  // a change has read the user's values
  bool changed_ = false;    // a change is not restored yet
};

// Objects and locks alive in the library (DllCanUnloadNow).
extern std::atomic<long> g_objects;
extern std::atomic<long> g_locks;

}  // namespace tabrin
