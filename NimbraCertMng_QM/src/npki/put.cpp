// Writing one entry of the national layout under a root.
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <optional>
#include <string>

#include "binding/binding.h"
#include "helpers/folder_name.h"
#include "npki/entry.h"
#include "npki/files.h"
#include "npki/npki.h"

namespace certmng {

using namespace npki;

namespace {

constexpr int kCaptionCodePage = 1424;

// The overwrite question: Yes replaces.
bool UserAgreesToReplace(bool wide) {
  return SystemBox(kSameCertText, wide ? kReplaceCaption : kCaptionCodePage, kYesNoSystemModal, wide) == kYes;
}

// Both files of a signing pair are there: an entry the user has.
template <class C>
bool Held(const Str<C>& entry) {
  return Exists<C>(entry + Lit<C>("\\signCert.der")) && Exists<C>(entry + Lit<C>("\\signPri.key"));
}

// Writes the entry. With a profile (a write from below high integrity on NT
// 6), the entry's VirtualStore copy is one the user has too: the overwrite
// question covers it, and it is cleared once the new entry is whole, never
// before (the copy the write itself lands in, where the machine virtualises,
// stays).
template <class C>
int Put(const std::string& root, EntryName<C> e, const NationalParts& f, int overwrite, bool wide,
        const std::string* profile, int* errCode, char* errMsg) {
  auto fail = [&](int code, const std::string& detail) {
    qvCertMng_SetErrCodeMsg(code, detail.c_str(), errCode, errMsg);
    return -1;
  };
  Str<C> npki = FromCodePage<C>(root) + Lit<C>("\\NPKI");
  if (!IsFolderName(View<C>(e.dn))) return fail(CERTMNG_ERR_INVALID_ARGUMENT, e.detail);
  EntryLock lock;
  if (!lock.held()) return fail(CERTMNG_ERR_FILE_OPEN, AsCodePage<C>(npki));
  if (!MakeDirIfMissing(npki)) return fail(117, AsCodePage<C>(npki));
  if (e.ca.empty()) return fail(132, e.detail);
  if (!SafeEntry(e, npki.size())) return fail(CERTMNG_ERR_INVALID_ARGUMENT, e.detail);
  Str<C> caDir = npki + Lit<C>("\\") + e.ca, userDir = caDir + Lit<C>("\\USER"), entry = userDir + Lit<C>("\\") + e.dn;
  const Str<C> copy = profile ? FromCodePage<C>(VirtualStoreNpki(*profile)) + Lit<C>("\\") + e.ca + Lit<C>("\\USER\\") + e.dn
                              : Str<C>();
  if (overwrite == 0 && (Held<C>(entry) || (profile && Held<C>(copy))) && !UserAgreesToReplace(wide))
    return fail(CERTMNG_ERR_OVERWRITE_REFUSED, e.detail);
  for (const Str<C>* dir : {&caDir, &userDir, &entry})
    if (!MakeDirIfMissing(*dir)) return fail(117, AsCodePage<C>(*dir));
  // The entry's files go in together: a certificate never stands without its key.
  EntryFiles<C> files;
  for (int i = 0; i < 5; ++i)
    if (Given(f.data[i], f.length[i]))
      files.Add(entry + Lit<C>("\\") + Lit<C>(kNationalFileNames[i]), f.data[i], f.length[i], PartHolds(i));
  Str<C> failed;
  if (int code = files.Write(&failed)) return fail(code, AsCodePage<C>(failed));
  // The clean-up's answer is not the write's; what it reports stays in the outputs.
  if (profile) ClearCopiesBeside<C>(profile->c_str(), e, entry, errCode, errMsg);
  return 0;
}

bool PairsIncomplete(const NationalParts& f) {
  bool sign = Given(f.data[0], f.length[0]) && Given(f.data[1], f.length[1]);
  bool km = Given(f.data[2], f.length[2]) && Given(f.data[3], f.length[3]);
  return !sign && !km;
}

// A write from a process below high integrity (NT 6) clears the entry's
// VirtualStore copies with the bridge up, for the whole write: no bridge, no
// write. The profile, when it applies; false when the bridge fails.
bool WithVirtualStore(qvuac::BridgeSession& broker, std::optional<std::string>* profile) {
  if (!CheckVista(1)) return true;
  if (!broker.Ensure()) return false;
  profile->emplace(ProfileDir());
  return true;
}

// The copies cleared are those of the folder this write names: the DN trimmed
// and cut, not as the caller spelt it.
int PutCodePage(const char* root, const char* dn, const NationalParts& f, int overwrite, int* errCode, char* errMsg) {
  std::string name = dn ? CutAtCountry<char>(Trimmed(std::string(dn))) : std::string();
  qvuac::BridgeSession broker;
  std::optional<std::string> profile;
  if (!WithVirtualStore(broker, &profile)) return -1;
  if (!root || !dn || PairsIncomplete(f)) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
    return -1;
  }
  return Put<char>(root, {name, DnValue(name, "o"), name}, f, overwrite, false, profile ? &*profile : nullptr, errCode,
                   errMsg);
}

int PutWide(const char* root, const char* dn, const WCHAR* wdn, const NationalParts& f, int overwrite, int* errCode,
            char* errMsg) {
  std::u16string name = wdn ? CutAtCountry<char16_t>(Trimmed(std::u16string(wdn))) : std::u16string();
  std::string detail = dn ? CutAtCountry<char>(dn) : std::string();
  std::string home = ProfileDir();
  bool underProfile = root && !home.empty() && std::strncmp(root, home.c_str(), home.size()) == 0;
  qvuac::BridgeSession broker;
  std::optional<std::string> profile;
  if (!underProfile && !WithVirtualStore(broker, &profile)) return -1;
  if (!root || !dn || !wdn || PairsIncomplete(f)) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
    return -1;
  }
  return Put<char16_t>(root, {name, DnValue(name, "o"), detail}, f, overwrite, true, profile ? &*profile : nullptr,
                       errCode, errMsg);
}

}  // namespace

int _NPKI_PutCertKey(const char* root, const char* dn, const unsigned char* signCert, int signCertLen,
                     const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                     const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen,
                     int overwrite, int* errCode, char* errMsg) {
  return PutCodePage(root, dn,
                     NationalParts{{signCert, signKey, kmCert, kmKey, caPubs},
                                   {signCertLen, signKeyLen, kmCertLen, kmKeyLen, caPubsLen}},
                     overwrite, errCode, errMsg);
}
int _NPKI_PutCertKeyW(const char* root, const char* dn, const WCHAR* wdn, const unsigned char* signCert,
                      int signCertLen, const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                      int kmCertLen, const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                      int caPubsLen, int overwrite, int* errCode, char* errMsg) {
  return PutWide(root, dn, wdn,
                 NationalParts{{signCert, signKey, kmCert, kmKey, caPubs},
                               {signCertLen, signKeyLen, kmCertLen, kmKeyLen, caPubsLen}},
                 overwrite, errCode, errMsg);
}
int _NPKI_PutCertKeyToProgramFiles(const char* dn, const unsigned char* signCert, int signCertLen,
                                   const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                   int kmCertLen, const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                                   int caPubsLen, int overwrite, int* errCode, char* errMsg) {
  return PutCodePage(ProgramFilesRoot().c_str(), dn,
                     NationalParts{{signCert, signKey, kmCert, kmKey, caPubs},
                                   {signCertLen, signKeyLen, kmCertLen, kmKeyLen, caPubsLen}},
                     overwrite, errCode, errMsg);
}
int _NPKI_PutCertKeyToProgramFilesW(const char* dn, const WCHAR* wdn, const unsigned char* signCert, int signCertLen,
                                    const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                    int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                    const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                                    char* errMsg) {
  return PutWide(ProgramFilesRoot().c_str(), dn, wdn,
                 NationalParts{{signCert, signKey, kmCert, kmKey, caPubs},
                               {signCertLen, signKeyLen, kmCertLen, kmKeyLen, caPubsLen}},
                 overwrite, errCode, errMsg);
}
int _NPKI_PutCertKeyToRoot(const char* root, const char* dn, const unsigned char* signCert, int signCertLen,
                           const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                           const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen,
                           int overwrite, int* errCode, char* errMsg) {
  return PutCodePage(root, dn,
                     NationalParts{{signCert, signKey, kmCert, kmKey, caPubs},
                                   {signCertLen, signKeyLen, kmCertLen, kmKeyLen, caPubsLen}},
                     overwrite, errCode, errMsg);
}
int _NPKI_PutCertKeyToRootW(const char* root, const char* dn, const WCHAR* wdn, const unsigned char* signCert,
                            int signCertLen, const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                            int kmCertLen, const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                            int caPubsLen, int overwrite, int* errCode, char* errMsg) {
  return PutWide(root, dn, wdn,
                 NationalParts{{signCert, signKey, kmCert, kmKey, caPubs},
                               {signCertLen, signKeyLen, kmCertLen, kmKeyLen, caPubsLen}},
                 overwrite, errCode, errMsg);
}

}  // namespace certmng
