/* QMRCtrl: the second-edition viewer control, an in-process COM server. Its
 * class is created through CoCreateInstance (or a page's object element) and
 * reached through IVelmoraViewerCtrl; the library exports only the server's
 * four entry points. */
#pragma once
#include <plat/com.h>

#define QMRCTRL_API PLAT_API

PLAT_BEGIN
/* S_OK when no object or lock of the library is alive, else S_FALSE. */
QMRCTRL_API HRESULT DllCanUnloadNow(void);
/* The class factory of VelmoraViewerCtrl. */
QMRCTRL_API HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out);
/* Writes the class, ProgIDs, AppIDs, type library and interface keys. */
QMRCTRL_API HRESULT DllRegisterServer(void);
/* Removes them again; the CLSID and AppID roots stay. */
QMRCTRL_API HRESULT DllUnregisterServer(void);
PLAT_END

#ifdef __cplusplus
inline constexpr CLSID CLSID_VelmoraViewerCtrl = {0x0002F5D3, 0x333A, 0x4073, {0xBC, 0x2E, 0x7C, 0xDF, 0xD9, 0xFB, 0x83, 0xC3}};
inline constexpr IID IID_IVelmoraViewerCtrl = {0x100C5D0F, 0xBD12, 0x4340, {0x80, 0x22, 0x52, 0xCC, 0x8B, 0x31, 0xA0, 0x17}};
inline constexpr IID DIID__IVelmoraViewerCtrlEvents = {0xF4B25F50, 0x47EC, 0x4CDF, {0xAE, 0xB2, 0xC7, 0xE1, 0x7B, 0x1B, 0xE8, 0x85}};
inline constexpr GUID LIBID_QMVIEWERCTRLLib = {0x2629D981, 0x2C4A, 0x48F6, {0xBE, 0xA0, 0xC6, 0x90, 0xDD, 0xA7, 0x5F, 0xC7}};

/* Slots 7-35 after IDispatch's seven, in this order (the elevated instance
 * is called through them). */
struct IVelmoraViewerCtrl : IDispatch {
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
  virtual HRESULT get_ViewerType(BSTR* pVal) = 0;
  virtual HRESULT put_ViewerType(BSTR newVal) = 0;
  virtual HRESULT get_QMState(BSTR* pVal) = 0;
  virtual HRESULT put_QMState(BSTR newVal) = 0;
  virtual HRESULT get_IsAttachFile(BSTR* pVal) = 0;
  virtual HRESULT put_IsAttachFile(BSTR newVal) = 0;
  virtual HRESULT GetInfoMsg(int iCharSet, BSTR* pVal) = 0;
  virtual HRESULT GetMailMsg(int iCharSet, BSTR* pVal) = 0;
  virtual HRESULT ShowQMMailInfo() = 0;
  virtual HRESULT ShowQMMailAttach() = 0;
  virtual HRESULT SetPhoneData(BSTR PhoneData, int Vender, int* retval) = 0;
  virtual HRESULT QMMailPrint(int iValue) = 0;
  virtual HRESULT SaveAttachFileDlg(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                                    BSTR bstrFileData, int* nRetrun) = 0;
  virtual HRESULT SaveAttachFile(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFilePath,
                                 BSTR bstrFileData, int* nRetrun) = 0;
  virtual HRESULT get_SaveAttachMode(BSTR* pVal) = 0;
  virtual HRESULT put_SaveAttachMode(BSTR newVal) = 0;
  virtual HRESULT SaveAttachAddDlg(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                                   BSTR bstrFileData, LONG bIsLast, int* nRetrun) = 0;
  virtual HRESULT SaveAttachAdd(BSTR bstrHeader, BSTR bstrInput, BSTR bstrEncryptedBlock, BSTR bstrFileName,
                                BSTR bstrFileData, BSTR bstrZipPath, int* nRetrun) = 0;
  virtual HRESULT DeleteAttach(BSTR bstrPath, int* nRetrun) = 0;
};
#endif
