/* TabrinControl: the print manager's page-setup object, an in-process COM
 * server with one class (TabrinElevation) registered for elevation, so a page
 * may create it elevated through the surrogate. The library exports only the
 * server's four entry points. */
#pragma once
#include <plat/com.h>

#define TABRINCONTROL_API PLAT_API

PLAT_BEGIN
/* S_OK when no object or lock of the library is alive, else S_FALSE. */
TABRINCONTROL_API HRESULT DllCanUnloadNow(void);
/* The class factory of TabrinElevation. */
TABRINCONTROL_API HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out);
/* Writes the class (with its elevation keys), ProgIDs, AppIDs, type library and interface keys. */
TABRINCONTROL_API HRESULT DllRegisterServer(void);
/* Removes them again; the CLSID and AppID roots stay. */
TABRINCONTROL_API HRESULT DllUnregisterServer(void);
PLAT_END

#ifdef __cplusplus
inline constexpr CLSID CLSID_TabrinElevation = {0x984F2926, 0x34EA, 0x4C9F, {0x8E, 0xC8, 0x5C, 0xB5, 0xEA, 0x8F, 0x12, 0x63}};
inline constexpr IID IID_ITabrinElevation = {0x171F5E8E, 0xAA9F, 0x46C4, {0xAE, 0xE8, 0xB8, 0x9C, 0x3F, 0xC2, 0xDC, 0x95}};
inline constexpr GUID LIBID_TABRINCONTROLLib = {0xEA7CE277, 0xC444, 0x4595, {0x8F, 0x74, 0x25, 0x78, 0xBF, 0x7F, 0x3B, 0x86}};
inline constexpr GUID APPID_TabrinElevation = {0xBE752022, 0x4159, 0x46E6, {0xA2, 0x04, 0xB0, 0x69, 0xF8, 0xBF, 0x31, 0x89}};

/* Slots after IDispatch's seven, in dispatch order (dispids 1-3). Every
 * method writes 0 into its out parameter; the result is in the HRESULT. */
struct ITabrinElevation : IDispatch {
  virtual HRESULT Test(int* nRet) = 0;
  /* Saves the six page-setup values, empties header and footer and sets the
   * margins ("%f"): S_OK when header and footer read back empty, else S_FALSE
   * (also when the PageSetup key is missing: then nothing is written). */
  virtual HRESULT ExChangePageInfo(float pszLeftValue, float pszRightValue, float pszTopValue, float pszBottomValue,
                                   int* nResult) = 0;
  /* Writes the saved values back (six empty texts before any change). */
  virtual HRESULT RestorePageInfo(int* nReturn) = 0;
};
#endif
