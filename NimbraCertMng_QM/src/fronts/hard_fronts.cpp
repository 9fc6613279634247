// The hard-disk front-ends: one list over the national, government and
// defence layouts, writes to the layout of the store type, the delete and
// read chains, and the national entries Windows keeps under both roots.
#include <NimbraCertMng_QM.h>
#include <Tarvok.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "fronts/layouts.h"
#include "fronts/merge.h"
#include "fronts/wide_name.h"
#include "helpers/failure.h"
#include "npki/npki.h"

namespace certmng {

using namespace fronts;

namespace {

// Serves list, write, delete and read requests by spreading them over the shared Layouts() table
// and handling the national store's variants itself. A list merges every layout, a write goes to
// exactly one store, and deletes and general reads try the table first and the national store
// last. Whether such a walk goes on depends on the last error code, which ErrorOutputs keeps, so
// the codes the layouts answer steer the control flow. The exports at the end only wrap these
// functions in the guard.
constexpr char kLocalLow[] = "\\AppData\\LocalLow";
// Counts the terminating null, so the longest path that fits has 259 characters.
constexpr size_t kPathBuffer = 260;
constexpr int kNational = kNationalStoreType, kLocalLowNational = kLocalLowNationalStoreType;
// An issuer type, compared with *issuerCAType; it is not a store type like the two constants
// above.
constexpr int kIssuerNational = 1;

// "<profile>\AppData\LocalLow", or empty when it would not fit a path buffer.
std::string LocalLowOf(const std::string& profile) {
  std::string root = profile + kLocalLow;
  // The suffix has 17 characters: a profile of 242 gives 259 and fits, one of 243 gives 260 and
  // yields the empty string, which callers take as a refusal.
  return root.size() < kPathBuffer ? root : std::string();
}

// The user's profile folder, or empty.
std::string Profile() {
  char path[kPathBuffer] = "";
  // Success is 1 here, not the 0 (S_OK) of the Windows function with the similar name.
  if (qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, path) != 1) return {};
  // Ends the text inside the buffer even if the call filled it completely, since the string built
  // from it reads up to the first null.
  path[kPathBuffer - 1] = 0;
  return path;
}

// Every layout's list, merged in the table's order.
int MergeHard(const ListArgs& args, HardCertDNList** out) {
  // The lambdas refer to args instead of copying it, so this vector must not outlive the call.
  std::vector<LayoutList<HardCertDNList>> calls;
  for (const Layout& layout : Layouts())
    calls.push_back([&args, &layout](HardCertDNList** l) { return layout.hardList(args, l); });
  return Merge(calls, out, args.errCode, args.errMsg);
}

int HardLists(HardCertDNList** out, int* errCode, char* errMsg) {
  if (!out) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  // No drive and no filter: the false turns filtering off, and the zeros and nulls after it only
  // fill the filter's places.
  return MergeHard({nullptr, false, 0, 0, nullptr, nullptr, WideLists(), errCode, errMsg}, out);
}

// Sorting runs only after a merge that answered 0; a failed merge is passed on as it is. As the
// sort can fail with the merged list still in place, -1 from here does not prove that *out is
// empty.
int AcceptableHardLists(int mode, int usage, CANameNode* names, const char* issuerText, HardCertDNList** out,
                        int* errCode, char* errMsg) {
  if (!out || !FilterGiven(mode, names, issuerText))
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  int rc = MergeHard({nullptr, true, mode, usage, names, issuerText, WideLists(), errCode, errMsg}, out);
  if (rc != 0) return rc;
  // The merged list stays with the caller when the ordered one cannot be made.
  if (SortByAcceptableIssuers(mode, names, issuerText, out) != 0)
    return ReportFailure(CERTMNG_ERR_NO_MEMORY, errCode, errMsg);
  return 0;
}

// One complete pair is enough, either signing or key management. All checks on the pairs and the
// certificate come before any store is chosen, so a refused call has written nothing.
int PutHard(const char* dn, const WCHAR* wdn, const unsigned char* signCert, int signCertLen,
            const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
            const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int storeType,
            char* profileDir, int overwrite, int* errCode, char* errMsg) {
  if (!dn || (!PairGiven(signCert, signCertLen, signKey, signKeyLen) && !PairGiven(kmCert, kmCertLen, kmKey, kmKeyLen)))
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  // Picks the certificate that has to decode: with signCert null or signKeyLen 0 it is the
  // key-management one, so an entry without a signing pair is judged by the certificate it does
  // have.
  const bool bySign = signCert && signKeyLen;
  if (!CertIssuerRenders(bySign ? signCert : kmCert, bySign ? signCertLen : kmCertLen))
    return ReportFailure(CERTMNG_ERR_CERT_DECODE, errCode, errMsg);
  // The two national stores are handled here because they take the wide name and, for LocalLow, a
  // root folder; the table's writers further down get neither.
  switch (storeType) {
    case kNational: {
      // w owns the wide text behind w.get(), so it has to live until the writer returns. A null
      // from get() selects the narrow writer.
      WideName w(dn, wdn);
      return w.get() ? _NPKI_PutCertKeyToProgramFilesW(dn, w.get(), signCert, signCertLen, signKey, signKeyLen, kmCert,
                                                       kmCertLen, kmKey, kmKeyLen, caPubs, caPubsLen, overwrite,
                                                       errCode, errMsg)
                     : _NPKI_PutCertKeyToProgramFiles(dn, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen,
                                                      kmKey, kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg);
    }
    case kLocalLowNational: {
      // The caller's buffer gets the root appended; it must hold a path.
      if (!profileDir) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
      const std::string root = LocalLowOf(profileDir);
      if (root.empty()) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
      // Changes the caller's buffer for good: "C:\Users\me" becomes
      // "C:\Users\me\AppData\LocalLow". The copy includes the null and can take up to 260 bytes,
      // so the caller must provide that much room, not just enough for the profile. Passing the
      // same buffer again would append the suffix twice.
      std::memcpy(profileDir, root.c_str(), root.size() + 1);
      WideName w(dn, wdn);
      return w.get()
                 ? _NPKI_PutCertKeyToRootW(profileDir, dn, w.get(), signCert, signCertLen, signKey, signKeyLen, kmCert,
                                           kmCertLen, kmKey, kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg)
                 : _NPKI_PutCertKeyToRoot(profileDir, dn, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen,
                                          kmKey, kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg);
    }
    default: break;
  }
  const Layout* layout = LayoutForStoreType(storeType);
  // No hard-disk layout keeps another store type (the private-CA store has
  // writers of its own): answering 0 would report a write that never
  // happened, and the caller would drop the only copy of the key.
  if (!layout || !layout->hardPut) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  // The two nulls stand for the drive and the wide name, which a hard-disk layout outside the
  // national one is not given.
  return layout->hardPut({nullptr, dn, nullptr, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen, kmKey,
                          kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg});
}

int DeleteNational(const char* dn, const WideName& w, int storeType, const std::string& profile, int* errCode,
                   char* errMsg) {
  // Stricter than the write and read paths, which test only for null: an empty wide name also
  // takes the narrow functions.
  const bool wide = w.get() && *w.get();
  // On this branch only the Program Files store is tried; storeType and profile play no part.
  if (CheckVista(0) != 1) {
    return wide ? _NPKI_DeleteCertKeyFromProgramFilesW(dn, w.get(), errCode, errMsg)
                : _NPKI_DeleteCertKeyFromProgramFiles(dn, errCode, errMsg);
  }
  if (storeType == kLocalLowNational) {
    const std::string root = LocalLowOf(profile);
    return wide ? _NPKI_DeleteCertKeyFromRootW(root.c_str(), dn, w.get(), errCode, errMsg)
                : _NPKI_DeleteCertKeyFromRoot(root.c_str(), dn, errCode, errMsg);
  }
  // An elevated process (the broker itself, or a page run as administrator)
  // deletes on its own: it needs no bridge, and one may not be registered.
  const bool bridged = CheckVista(1) == 1;
  // Declared at function level so that the session spans both delete attempts below, not just the
  // first.
  qvuac::BridgeSession broker;
  if (bridged && !broker.Ensure()) return -1;
  // Program Files comes first. Windows may have redirected an unelevated program's write to the
  // user's VirtualStore, so when this delete fails the copy under the profile is tried next.
  int rc = wide ? _NPKI_DeleteCertKeyFromProgramFilesW(dn, w.get(), errCode, errMsg)
                : _NPKI_DeleteCertKeyFromProgramFiles(dn, errCode, errMsg);
  // An entry found with a file it could not delete is the answer (139 with
  // its path), not a reason to look for another copy.
  if (rc != 0 && !(errCode && *errCode == CERTMNG_ERR_FILE_DELETE))
    rc = wide ? _NPKI_DeleteVirtualStoreCertKeyW(profile.c_str(), dn, w.get(), errCode, errMsg)
              : _NPKI_DeleteVirtualStoreCertKey(profile.c_str(), dn, errCode, errMsg);
  return rc;
}

// storeType and profileDir count only in the last, national step. The table's layouts are tried
// before it by dn alone, so an entry of that name in one of them is deleted first, whatever store
// type was asked for.
int DeleteHard(const char* dn, const WCHAR* wdn, int storeType, const char* profileDir, int* errCode, char* errMsg) {
  ErrorOutputs out(errCode, errMsg);
  if (!dn) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, out.code(), out.text());
  WideName w(dn, wdn);
  // The layouts in turn, until one deletes or finds the entry with a file it
  // cannot delete (139 with its path): the key that stays is the answer.
  for (const Layout& layout : Layouts()) {
    if (!layout.hardDelete) continue;
    if (layout.hardDelete(dn, out.code(), out.text()) == 0) {
      // Layouts tried earlier have left their failure codes behind; without this a caller would
      // get 0 together with an old error text.
      out.Clear();
      return 0;
    }
    if (out.last() == CERTMNG_ERR_FILE_DELETE) return -1;
  }
  // A profile that leaves no room for the LocalLow root names no store.
  const std::string profile = profileDir ? profileDir : "";
  // Checked only after the table's layouts, which do not use the profile, so an overlong one does
  // not keep them from deleting. A missing profile passes as empty text.
  if (!profile.empty() && LocalLowOf(profile).empty())
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, out.code(), out.text());
  const int rc = DeleteNational(dn, w, storeType, profile, out.code(), out.text());
  if (rc == 0) out.Clear();
  return rc;
}

int ReadNational(const char* dn, const WideName& w, CertKeyDerData** out, int* errCode, char* errMsg) {
  return w.get() ? _NPKI_GetCertKeyDerDataFromProgramFilesW(dn, w.get(), out, errCode, errMsg)
                 : _NPKI_GetCertKeyDerDataFromProgramFiles(dn, out, errCode, errMsg);
}

// Takes the root from the current user's profile as Windows reports it, because reads have no
// profile parameter, whereas writes and deletes get the folder from their caller.
int ReadLocalLow(const char* dn, const WideName& w, CertKeyDerData** out, int* errCode, char* errMsg) {
  const std::string root = LocalLowOf(Profile());
  if (root.empty()) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  return w.get() ? _NPKI_GetCertKeyDerDataFromRootW(root.c_str(), dn, w.get(), out, errCode, errMsg)
                 : _NPKI_GetCertKeyDerDataFromRoot(root.c_str(), dn, out, errCode, errMsg);
}

// The issuer type picks one of three routes. The national type reads the national store only, a
// type that matches a layout with a reader asks that layout only, and anything else, including a
// null pointer (taken as 0) that matches none, searches the layouts, then LocalLow if requested,
// then Program Files.
int ReadHard(const int* issuerCAType, const char* dn, const WCHAR* wdn, int storeType, CertKeyDerData** out,
             int* errCode, char* errMsg) {
  ErrorOutputs err(errCode, errMsg);
  if (!dn) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, err.code(), err.text());
  WideName w(dn, wdn);
  // Both conditions are needed: a request for the LocalLow store is served from Program Files when
  // CheckVista(0) does not answer 1.
  const bool localLow = storeType == kLocalLowNational && CheckVista(0) == 1;
  const int kind = issuerCAType ? *issuerCAType : 0;
  if (kind == kIssuerNational) {
    if (localLow) return ReadLocalLow(dn, w, out, err.code(), err.text());
    int rc = ReadNational(dn, w, out, err.code(), err.text());
    // Second try for entries redirected to the VirtualStore. It belongs to this route only; the
    // general search at the end stops at Program Files.
    if (rc != 0 && CheckVista(1) == 1)
      rc = w.get() ? _NPKI_GetVirtualStoreCertKeyDerDataW(dn, w.get(), out, err.code(), err.text())
                   : _NPKI_GetVirtualStoreCertKeyDerData(dn, out, err.code(), err.text());
    return rc;
  }
  // The matching layout's answer is final, even a failure; no search follows.
  for (const Layout& layout : Layouts())
    if (layout.hardRead && kind == layout.issuerType) return layout.hardRead(dn, out, err.code(), err.text());
  // Every layout in turn, while each answers "not found".
  for (const Layout& layout : Layouts()) {
    if (!layout.hardRead) continue;
    // Resets the last code so the test below judges this layout and not the one before.
    err.Clear();
    const int rc = layout.hardRead(dn, out, err.code(), err.text());
    // Whatever its name suggests, this code is what the readers answer for "not found". Any other
    // failure ends the search, so that an entry which exists but cannot be read is not hidden by a
    // later layout's "not found".
    if (rc == 0 || err.last() != CERTMNG_ERR_DELETE_FAILED) return rc;
  }
  if (localLow) {
    err.Clear();
    const int rc = ReadLocalLow(dn, w, out, err.code(), err.text());
    if (rc == 0 || err.last() != CERTMNG_ERR_DELETE_FAILED) return rc;
  }
  return ReadNational(dn, w, out, err.code(), err.text());
}

// Two items are copies of one entry when subject, issuer and serial match byte for byte but the
// store types differ. Two equal items of the same type do not count, since dropping by type could
// not tell them apart.
bool SameEntry(const HardCertDNList* l, int i, int j) {
  return std::strcmp(l->ppDNArr[i], l->ppDNArr[j]) == 0 && std::strcmp(l->ppIssuerDNArr[i], l->ppIssuerDNArr[j]) == 0 &&
         std::strcmp(l->ppSerialArr[i], l->ppSerialArr[j]) == 0 && l->pHardCertType[i] != l->pHardCertType[j];
}

// The signing certificate's digest, or 0 when the entry cannot be read.
int DigestOf(const HardCertDNList* l, int i) {
  const int national = kIssuerNational;
  CertKeyDerData* d = nullptr;
  int code = 0;
  char text[1024] = "";
  // An empty wide name in the list means there is none, so it is passed as null and the name is
  // worked out from the narrow one.
  const WCHAR* wdn = l->ppDNArrW[i][0] ? l->ppDNArrW[i] : nullptr;
  // Forcing the national issuer type keeps the read out of the other layouts, and the item's own
  // store type selects which national copy is read. Errors go to local buffers, so the caller's
  // outputs stay untouched.
  if (ReadHard(&national, l->ppDNArr[i], wdn, l->pHardCertType[i], &d, &code, text) != 0 || !d) return 0;
  OwnedCertKeyDerData owned(d);
  // Borrows the bytes held by d, so owned has to stay alive until the digest has been read.
  KTO_BIN cert{static_cast<uint32_t>(d->nCertLen), d->pCert};
  int digest = 0;
  return KTO_PKC_GetHashAlg(&digest, &cert) == 0 ? digest : 0;
}

// Works in two passes: mark first, delete afterwards. Removing an item inside the loops would
// change the count and indexes they run on, and Marked copies the names so they do not depend on
// the list's memory. With CheckVista(0) not 1, or without a list, nothing is done.
int RemoveDuplicates(HardCertDNList** list) {
  if (CheckVista(0) != 1 || !list || !*list) return 0;
  HardCertDNList* l = *list;
  struct Marked {
    std::string dn, issuer;
    int type;
  };
  std::vector<Marked> marked;
  for (int i = 0; i < l->nCount; ++i)
    for (int j = i + 1; j < l->nCount; ++j) {
      if (!SameEntry(l, i, j)) continue;
      const int digest = DigestOf(l, i);
      // SHA-1 stays under Program Files, SHA-256 under LocalLow.
      const int dropType = digest == KTO_DIGEST_SHA1 ? kLocalLowNational : digest == KTO_DIGEST_SHA256 ? kNational : 0;
      // For a SHA-1 pair with i in Program Files and j in LocalLow, dropType is LocalLow and drop
      // becomes j; with SHA-256 it would be i. If neither item has dropType, as when one belongs
      // to another layout and the other is the copy to keep, drop is -1 and both stay.
      const int drop = l->pHardCertType[i] == dropType ? i : l->pHardCertType[j] == dropType ? j : -1;
      if (drop >= 0) marked.push_back({l->ppDNArr[drop], l->ppIssuerDNArr[drop], dropType});
    }
  for (const Marked& m : marked) ZRQV_DeleteItemFromHardCertDNList(m.dn.c_str(), m.issuer.c_str(), m.type, list, 2);
  return 0;
}

}  // namespace

CERTMNG_API int ZRQV_GetCertDNListFromHard(HardCertDNList** out, int* code, char* text) {
  return plat::Guarded(-1, [&] { return HardLists(out, code, text); });
}

CERTMNG_API int ZRQV_GetAcceptableCertDNListFromHard(int mode, int usage, CANameNode* names, const char* issuerText,
                                                     HardCertDNList** out, int* code, char* text) {
  return plat::Guarded(-1, [&] { return AcceptableHardLists(mode, usage, names, issuerText, out, code, text); });
}

// profileDir is not const because a LocalLow write extends it in place. The unnamed int is
// accepted and ignored.
CERTMNG_API int ZRQV_PutCertKeyToHard(const char* dn, const WCHAR* wdn, const unsigned char* signCert, int signCertLen,
                                      const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                      int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                      const unsigned char* caPubs, int caPubsLen, int storeType, char* profileDir,
                                      int /*unused*/, int overwrite, int* code, char* text) {
  return plat::Guarded(-1, [&] {
    return PutHard(dn, wdn, signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen, kmKey, kmKeyLen, caPubs,
                   caPubsLen, storeType, profileDir, overwrite, code, text);
  });
}

CERTMNG_API int ZRQV_DeleteCertKeyFromHardEx(const char* dn, const WCHAR* wdn, int storeType, const char* profileDir,
                                             int* code, char* text) {
  return plat::Guarded(-1, [&] { return DeleteHard(dn, wdn, storeType, profileDir, code, text); });
}

// Passes store type 0 and no profile, so the national step works with an empty profile text.
CERTMNG_API int ZRQV_DeleteCertKeyFromHard(const char* dn, const WCHAR* wdn, int* code, char* text) {
  return plat::Guarded(-1, [&] { return DeleteHard(dn, wdn, 0, nullptr, code, text); });
}

CERTMNG_API int ZRQV_GetCertKeyDerDataFromHardEx(const int* issuerCAType, const char* dn, const WCHAR* wdn,
                                                 int storeType, CertKeyDerData** out, int* code, char* text) {
  return plat::Guarded(-1, [&] { return ReadHard(issuerCAType, dn, wdn, storeType, out, code, text); });
}

CERTMNG_API int ZRQV_GetCertKeyDerDataFromHard(const int* issuerCAType, const char* dn, const WCHAR* wdn,
                                               CertKeyDerData** out, int* code, char* text) {
  return plat::Guarded(-1, [&] { return ReadHard(issuerCAType, dn, wdn, 0, out, code, text); });
}

CERTMNG_API int ZRQV_CheckIdenticalHardCertDNFromList_NPKI(HardCertDNList** list) {
  // The guard gets 0 here, not -1, and RemoveDuplicates answers 0 on every path, so the result
  // does not tell whether anything was removed; compare the list's count for that.
  return plat::Guarded(0, [&] { return RemoveDuplicates(list); });
}

CERTMNG_API int ZRQV_CheckCertKeyLenForHARD(int, const unsigned char*, int) { return 0; }

}  // namespace certmng
