/* QMRCtrl_Type1: the first-edition viewer control, an in-process COM server
 * that shows one protected mail inside a document control of its own and
 * prints it. Its class is created through CoCreateInstance (or a page's
 * object element) and reached through IVelmoraViewerCtrlT1; the library
 * exports only the server's four entry points. */
#pragma once
#include <plat/com.h>

#define QMRCTRL_T1_API PLAT_API

PLAT_BEGIN
/* S_OK when no object or lock of the library is alive, else S_FALSE. */
QMRCTRL_T1_API HRESULT DllCanUnloadNow(void);
/* The class factory of VelmoraViewerCtrlT1. */
QMRCTRL_T1_API HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out);
/* Writes the class, ProgIDs, type library and interface keys. */
QMRCTRL_T1_API HRESULT DllRegisterServer(void);
/* Removes them again; the CLSID root stays. */
QMRCTRL_T1_API HRESULT DllUnregisterServer(void);
PLAT_END

#ifdef __cplusplus
inline constexpr CLSID CLSID_VelmoraViewerCtrlT1 = {0x1B73CEBD, 0x94BB, 0x476F, {0x8A, 0xF2, 0xD3, 0x65, 0xEB, 0xFD, 0xD9, 0x6A}};
inline constexpr IID IID_IVelmoraViewerCtrlT1 = {0x9F2469F5, 0x0456, 0x49D0, {0xAD, 0x9A, 0x6B, 0xEC, 0x3B, 0x4C, 0xB1, 0xD8}};
inline constexpr IID DIID__IVelmoraViewerCtrlT1Events = {0x7202D63B, 0x26F9, 0x4C26, {0xB0, 0x33, 0x8F, 0x93, 0x1C, 0xDC, 0xE5, 0x81}};
inline constexpr GUID LIBID_QMVIEWERCTRLT1Lib = {0xA609804C, 0x91DF, 0x4A3D, {0xAC, 0x97, 0x49, 0x18, 0xC5, 0x41, 0x12, 0xF9}};

/* Slots 7-16 after IDispatch's seven, in this order. */
struct IVelmoraViewerCtrlT1 : IDispatch {
  virtual HRESULT get_SMIMEHeader(BSTR* pVal) = 0;
  virtual HRESULT put_SMIMEHeader(BSTR newVal) = 0;
  virtual HRESULT get_SMIMEBody(BSTR* pVal) = 0;
  virtual HRESULT put_SMIMEBody(BSTR newVal) = 0;
  virtual HRESULT get_InfoMsg(BSTR* pVal) = 0;
  virtual HRESULT put_InfoMsg(BSTR newVal) = 0;
  virtual HRESULT get_UIOption(BSTR* pVal) = 0;
  virtual HRESULT put_UIOption(BSTR newVal) = 0;
  virtual HRESULT get_TitleDesc(BSTR* pVal) = 0;
  virtual HRESULT put_TitleDesc(BSTR newVal) = 0;
};
#endif
