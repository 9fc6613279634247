// The two interfaces of the elevated servers, shared by the servers and the
// bridge library: ids, method lists (vtable order after IDispatch), and the
// proxy and stub that carry them over plat/com.
//
// Parameter letters: BSTR texts, VARIANT byte arrays (VT_ARRAY|VT_UI1), LONG
// numbers, BSTR* out texts, VARIANT* out byte arrays, LONG* the out-and-return
// result. Every method but SetVKeyOpt ends with the result.
//
// The key database's methods carry the caller's key-database folder
// (keyDbDir: the folder its certificate manager has set, empty for the
// default): the broker works on the caller's files, never on a folder of its own.
#pragma once
#include <plat/com.h>

namespace uac {

// {349369E2-E881-4C91-9C9A-4D70F204989A}
inline constexpr CLSID CLSID_UAC = {0x349369E2, 0xE881, 0x4C91, {0x9C, 0x9A, 0x4D, 0x70, 0xF2, 0x04, 0x98, 0x9A}};
// {386DFE40-9185-474E-9927-417028D3B4F9}
inline constexpr IID IID_IUAC = {0x386DFE40, 0x9185, 0x474E, {0x99, 0x27, 0x41, 0x70, 0x28, 0xD3, 0xB4, 0xF9}};
// {F535B6B3-A5C9-42C1-A0D9-D5186A035B78}
inline constexpr CLSID CLSID_CSPSvr = {0xF535B6B3, 0xA5C9, 0x42C1, {0xA0, 0xD9, 0xD5, 0x18, 0x6A, 0x03, 0x5B, 0x78}};
// {71C58AE7-9E58-45EF-8141-44333303B81E}
inline constexpr IID IID_ICSPSvr = {0x71C58AE7, 0x9E58, 0x45EF, {0x81, 0x41, 0x44, 0x33, 0x33, 0x03, 0xB8, 0x1E}};

// X(number, name, (parameters), (argument names))
#define UAC_IUAC_METHODS(X)                                                                                       \
  X(1, ZRQV_PutCertKeyToHard,                                                                                     \
    (BSTR subject, VARIANT signCert, VARIANT signKey, VARIANT kmCert, VARIANT kmKey, VARIANT caPubs, LONG certType, \
     BSTR profileDir, BSTR unused, LONG overwrite, BSTR* errText, LONG errCodeAddr, LONG* result),                \
    (subject, signCert, signKey, kmCert, kmKey, caPubs, certType, profileDir, unused, overwrite, errText,         \
     errCodeAddr, result))                                                                                         \
  X(2, ZRQV_PutCertKeyToHard_PRI,                                                                                 \
    (BSTR subject, VARIANT signCert, VARIANT signKey, VARIANT kmCert, VARIANT kmKey, VARIANT caPubs,              \
     LONG overwrite, BSTR* errText, LONG errCodeAddr, LONG* result),                                              \
    (subject, signCert, signKey, kmCert, kmKey, caPubs, overwrite, errText, errCodeAddr, result))                 \
  X(3, ZRQV_DeleteCertKeyFromHard,                                                                                \
    (BSTR subject, VARIANT wsubject, BSTR profileDir, BSTR* errText, LONG errCodeAddr, LONG* result),             \
    (subject, wsubject, profileDir, errText, errCodeAddr, result))                                                \
  X(4, ZRQV_DeleteCertKeyFromHard_PRI, (BSTR subject, BSTR* errText, LONG errCodeAddr, LONG* result),             \
    (subject, errText, errCodeAddr, result))                                                                       \
  X(5, Do_GetFilePath, (VARIANT block, BSTR* path1, BSTR* path2, LONG* result), (block, path1, path2, result))    \
  X(6, KTO_File_Create, (BSTR path, LONG* result), (path, result))                                                \
  X(7, KTO_File_Open, (BSTR path, LONG flags, LONG* result), (path, flags, result))                               \
  X(8, KTO_File_Write, (LONG fd, VARIANT data, LONG* result), (fd, data, result))                                 \
  X(9, KTO_File_Read, (LONG fd, LONG size, VARIANT* data, LONG* result), (fd, size, data, result))                \
  X(10, KTO_File_Close, (LONG fd, LONG* result), (fd, result))                                                    \
  X(11, KTO_SeekFilePos, (LONG fd, LONG offset, LONG origin, LONG* result), (fd, offset, origin, result))         \
  X(12, KTO_File_Delete, (BSTR path, LONG* result), (path, result))                                               \
  X(13, KTO_PutCertificateToStorage, (BSTR base, BSTR dn, LONG type, VARIANT cert, LONG* result),                \
    (base, dn, type, cert, result))                                                                                \
  X(14, KTO_PutCertificateToStorageEx, (BSTR base, BSTR dn, LONG type, BSTR serial, VARIANT cert, LONG* result), \
    (base, dn, type, serial, cert, result))                                                                        \
  X(15, ZRQV30_DeleteCertKeyFromHard,                                                                             \
    (LONG dbType, BSTR subject, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr, LONG* result),                    \
    (dbType, subject, keyDbDir, errText, errCodeAddr, result))                                                     \
  X(16, ZRQV30_Delete_Cert,                                                                                       \
    (LONG dbType, BSTR nick, LONG bank, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr, LONG* result),            \
    (dbType, nick, bank, keyDbDir, errText, errCodeAddr, result))                                                  \
  X(17, ZRQV30_Delete_Key, (BSTR nick, LONG bank, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr, LONG* result), \
    (nick, bank, keyDbDir, errText, errCodeAddr, result))                                                          \
  X(18, ZRQV_ChangePwd_Hard,                                                                                      \
    (LONG caType, BSTR subjectCn, BSTR issuerCn, BSTR subjectDn, VARIANT wsubjectDn, BSTR certType, BSTR oldPwd,  \
     BSTR newPwd, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr, LONG* result),                                  \
    (caType, subjectCn, issuerCn, subjectDn, wsubjectDn, certType, oldPwd, newPwd, keyDbDir, errText,             \
     errCodeAddr, result))                                                                                         \
  X(19, KTO_File_WriteBin, (BSTR path, VARIANT data, LONG* result), (path, data, result))                         \
  X(20, ZRQV30_Write_Cert_Block,                                                                                  \
    (LONG dbType, VARIANT record, LONG bank, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr, LONG* result),       \
    (dbType, record, bank, keyDbDir, errText, errCodeAddr, result))                                                \
  X(21, ZRQV30_Write_Key_Block,                                                                                   \
    (VARIANT record, LONG bank, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr, LONG* result),                    \
    (record, bank, keyDbDir, errText, errCodeAddr, result))                                                        \
  X(22, KTO_DeleteCertificateFromStorageEx, (BSTR base, LONG type, BSTR dn, BSTR serial, LONG* result),          \
    (base, type, dn, serial, result))                                                                              \
  X(23, ZRQV_PutCertKeyToFile_PRI_Drv,                                                                            \
    (BSTR drive, BSTR subject, VARIANT signCert, VARIANT signKey, VARIANT kmCert, VARIANT kmKey, VARIANT caPubs,  \
     LONG overwrite, BSTR* errText, LONG errCodeAddr, LONG* result),                                              \
    (drive, subject, signCert, signKey, kmCert, kmKey, caPubs, overwrite, errText, errCodeAddr, result))          \
  X(24, ZRQV_PutCertKeyToFile_Drv,                                                                                \
    (BSTR drive, BSTR subject, VARIANT signCert, VARIANT signKey, VARIANT kmCert, VARIANT kmKey, VARIANT caPubs,  \
     LONG certType, LONG overwrite, BSTR* errText, LONG errCodeAddr, LONG* result),                               \
    (drive, subject, signCert, signKey, kmCert, kmKey, caPubs, certType, overwrite, errText, errCodeAddr, result)) \
  X(25, ZRQV_DeleteCertKeyFromFile_Drv,                                                                           \
    (BSTR drive, BSTR subject, BSTR* errText, LONG errCodeAddr, LONG* result),                                    \
    (drive, subject, errText, errCodeAddr, result))                                                                \
  X(26, ZRQV30_DeleteCertKeyFromFile, (BSTR drive, BSTR folder, BSTR* errText, LONG errCodeAddr, LONG* result),  \
    (drive, folder, errText, errCodeAddr, result))                                                                 \
  X(27, ZRQV_DeleteCertKeyFromFile_PRI_Drv,                                                                       \
    (BSTR drive, BSTR subject, BSTR* errText, LONG errCodeAddr, LONG* result),                                    \
    (drive, subject, errText, errCodeAddr, result))                                                                \
  X(28, ZRQV_ChangePwd_File_Drv_ZRCA, (BSTR path, VARIANT certRecord, VARIANT keyRecord, LONG* result),          \
    (path, certRecord, keyRecord, result))                                                                         \
  X(29, RequestCertificate,                                                                                       \
    (VARIANT record, LONG port, BSTR caAddress, BSTR refNum, BSTR authCode, LONG caType, LONG arg10, BSTR arg11,  \
     BSTR caServerDn, LONG medium, BSTR profileDir, LONG copyFlag, BSTR* errText, LONG errCodeAddr,               \
     LONG* result),                                                                                                \
    (record, port, caAddress, refNum, authCode, caType, arg10, arg11, caServerDn, medium, profileDir, copyFlag,   \
     errText, errCodeAddr, result))                                                                                \
  X(30, ZRQV30_PutCertKeyToFile2,                                                                                 \
    (BSTR drive, VARIANT cert, VARIANT key, BSTR password, LONG overwrite, LONG errCodeAddr, BSTR* errText,       \
     LONG* result),                                                                                                \
    (drive, cert, key, password, overwrite, errCodeAddr, errText, result))                                        \
  X(31, ZRQV30_PutCertKeyToHard,                                                                                  \
    (VARIANT cert, VARIANT key, BSTR password, LONG overwrite, BSTR keyDbDir, LONG errCodeAddr, BSTR* errText,    \
     LONG* result),                                                                                                \
    (cert, key, password, overwrite, keyDbDir, errCodeAddr, errText, result))                                     \
  X(32, CreateWebPopup, (BSTR data, LONG* result), (data, result))                                                \
  X(33, ZRQV30_Write_Key,                                                                                         \
    (VARIANT keyId, VARIANT pem, BSTR nick, LONG bank, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr,            \
     LONG* result),                                                                                                \
    (keyId, pem, nick, bank, keyDbDir, errText, errCodeAddr, result))                                              \
  X(34, ZRQV30_Write_Cert,                                                                                        \
    (LONG dbType, BSTR nick, VARIANT pem, LONG overwrite, BSTR password, LONG bank, BSTR keyDbDir, BSTR* errText, \
     LONG errCodeAddr, LONG* result),                                                                              \
    (dbType, nick, pem, overwrite, password, bank, keyDbDir, errText, errCodeAddr, result))                       \
  X(35, ZRQV30_Link_Key_Cert,                                                                                     \
    (VARIANT keyId, BSTR nick, LONG bank, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr, LONG* result),          \
    (keyId, nick, bank, keyDbDir, errText, errCodeAddr, result))                                                   \
  X(36, UnzipFile, (BSTR zip, BSTR dir, LONG reserved, LONG* result), (zip, dir, reserved, result))              \
  X(37, CheckDownloadedFile, (BSTR file, BSTR other, LONG* result), (file, other, result))                        \
  X(38, ZRQV_Store_AddObject,                                                                                     \
    (BSTR storageRoot, BSTR npkiRoot, LONG objectType, BSTR name, VARIANT object, BSTR serial, LONG* result),     \
    (storageRoot, npkiRoot, objectType, name, object, serial, result))                                            \
  X(39, SetMPhoneDataEx, (BSTR text, LONG flags, LONG* result), (text, flags, result))                            \
  X(40, KTO_Directory_Create, (BSTR path, LONG* result), (path, result))                                          \
  X(41, Unused41, (LONG* result), (result))                                                                       \
  X(42, SetVKeyOpt, (BSTR option), (option))                                                                      \
  X(43, RecoverCertificate,                                                                                       \
    (VARIANT record, BSTR banner, LONG port, BSTR caAddress, BSTR refNum, BSTR authCode, LONG caType,             \
     LONG reserved, LONG limit, BSTR* errText, LONG errCodeAddr, LONG* result),                                   \
    (record, banner, port, caAddress, refNum, authCode, caType, reserved, limit, errText, errCodeAddr, result)) \
  X(44, KTO_File_Replace, (BSTR from, BSTR to, LONG* result), (from, to, result))                                \
  X(45, ZRQV30_Write_Pair_Block,                                                                                  \
    (VARIANT cert, VARIANT key, LONG flags, LONG bank, BSTR keyDbDir, BSTR* errText, LONG errCodeAddr,            \
     LONG* result),                                                                                                \
    (cert, key, flags, bank, keyDbDir, errText, errCodeAddr, result))

// The CSP server's methods; their work comes with the CSP issue (the server
// answers failure until then).
#define UAC_ICSPSVR_METHODS(X)                                                                                    \
  X(1, OpenContainer, (BSTR provider, BSTR container, LONG flags, LONG* result), (provider, container, flags, result)) \
  X(2, ReadData, (LONG kind, VARIANT* data, LONG* length, LONG first, LONG* more), (kind, data, length, first, more)) \
  X(3, FindPrivateKey, (LONG* result), (result))                                                                  \
  X(4, GetCertificate, (VARIANT* cert, LONG* length, LONG* result), (cert, length, result))                       \
  X(5, CSP_GetRandomNum, (VARIANT* data, LONG* length, LONG* ok), (data, length, ok))                             \
  X(6, CSP_HashNSign, (LONG alg, VARIANT* signature, LONG* length, VARIANT data, LONG* result),                  \
    (alg, signature, length, data, result))

#define UAC_DECLARE_METHOD(n, name, params, args) virtual HRESULT name params = 0;
struct IUAC : IDispatch {
  UAC_IUAC_METHODS(UAC_DECLARE_METHOD)
};
struct ICSPSvr : IDispatch {
  UAC_ICSPSVR_METHODS(UAC_DECLARE_METHOD)
};
#undef UAC_DECLARE_METHOD

#define UAC_PROXY_METHOD(n, name, params, args) \
  HRESULT name params override { return Call(n, UAC_UNPAREN args); }
#define UAC_UNPAREN(...) __VA_ARGS__
#define UAC_STUB_CASE(n, name, params, args) \
  case n:                                    \
    return plat::com::stub::Invoke(obj, &Itf::name, in, out);

class IUACProxy : public plat::com::Proxy<IUAC> {
 public:
  using Proxy::Proxy;
  UAC_IUAC_METHODS(UAC_PROXY_METHOD)
};
class ICSPSvrProxy : public plat::com::Proxy<ICSPSvr> {
 public:
  using Proxy::Proxy;
  UAC_ICSPSVR_METHODS(UAC_PROXY_METHOD)
};

inline HRESULT IUACStub(IUnknown* unk, uint32_t method, const plat::com::Frame& in, plat::com::Frame& out) {
  using Itf = IUAC;
  Itf* obj = static_cast<Itf*>(unk);
  switch (method) {
    UAC_IUAC_METHODS(UAC_STUB_CASE)
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}
inline HRESULT ICSPSvrStub(IUnknown* unk, uint32_t method, const plat::com::Frame& in, plat::com::Frame& out) {
  using Itf = ICSPSvr;
  Itf* obj = static_cast<Itf*>(unk);
  switch (method) {
    UAC_ICSPSVR_METHODS(UAC_STUB_CASE)
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}
#undef UAC_PROXY_METHOD
#undef UAC_STUB_CASE

// Makes both interfaces known to this process (client or server); idempotent.
inline void RegisterInterfaces() {
  plat::com::RegisterInterface(
      IID_IUAC, [](std::shared_ptr<plat::com::Connection> c) -> IUnknown* { return new IUACProxy(c, IID_IUAC); },
      IUACStub);
  plat::com::RegisterInterface(
      IID_ICSPSvr,
      [](std::shared_ptr<plat::com::Connection> c) -> IUnknown* { return new ICSPSvrProxy(c, IID_ICSPSvr); },
      ICSPSvrStub);
}

}  // namespace uac
