// Multi-file signing: every file of a list signed with one certificate,
// chosen once (or taken from the caller's cache), the written paths returned
// as one list.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/bin.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_ops.h"

namespace util {
namespace {

// A path of 259 characters and its closing zero make the 260 of Windows MAX_PATH.
constexpr size_t kMaxFiles = 256, kMaxPath = 259;
constexpr int kCacheCert = 0x200;

bool Filled(const KTO_BIN* b) { return b && b->data && b->length; }

// The paths of the list; false when it holds none or one past the limits.
bool SplitList(const char* list, std::vector<std::string>& out) {
  // Empty pieces are skipped, so "a||b|" gives two files. A piece that is too long, or a 257th
  // file, refuses the whole list before anything is signed.
  std::string_view text(list ? list : "");
  for (size_t at = 0; at <= text.size();) {
    size_t bar = text.find('|', at);
    if (bar == std::string_view::npos) bar = text.size();
    std::string_view one = text.substr(at, bar - at);
    at = bar + 1;
    if (one.empty()) continue;
    if (one.size() > kMaxPath || out.size() == kMaxFiles) return false;
    out.emplace_back(one);
  }
  return !out.empty();
}

// A cached certificate counts when 0x200 is set, or when 0x40 and 0x20 are set together: 0x60
// passes, 0x40 alone does not.
bool CacheRuleHolds(const FileSessionInfo* s) {
  if (!s->secOption || !Filled(s->cachedCert)) return false;
  int op = s->secOption->opOption;
  return (op & kCacheCert) || ((op & 0x40) && (op & 0x20));
}

struct Chosen {
  tarvok::OwnedBin cert, key;
  bool have = false;
  void Drop() {
    cert.Reset();
    key.Reset();
    have = false;
  }
};

// Step 3a of the plain form: the cache, else the certificate dialog.
int ChooseSigner(FileSessionInfo* s, Chosen& c, bool cacheAllowed, int* errCode, char* errText) {
  // Locations 0 to 2 need the cached key beside the certificate, while location 8 goes on with an
  // empty key. In other cases the copied certificate is dropped, so the dialog starts with empty
  // bins.
  if (cacheAllowed && CacheRuleHolds(s)) {
    KTO_BIN_Copy(c.cert.get(), s->cachedCert);
    int loc = s->certLocation;
    if ((loc == 0 || loc == 1 || loc == 2) && Filled(s->cachedKey)) {
      KTO_BIN_Copy(c.key.get(), s->cachedKey);
      c.have = true;
      return 0;
    }
    if (loc == 8) {
      c.have = true;
      return 0;
    }
    c.Drop();
  }
  int rc = Do_FileCertSelect(c.cert.get(), c.key.get(), 0, s, errCode, errText);
  // The dialog's -1 becomes -2, which MultiFileSign's callers see as the result; -8 passes
  // unchanged and other failures become -1.
  if (rc == -1) return -2;
  if (rc == -8) return -8;
  if (rc != 0) return -1;
  c.have = true;
  return 0;
}

// Unlike ChooseSigner, this needs a cached key at every location, lets the dialog's -3 through and
// turns its -8 into -1.
int ChooseCourtSigner(FileSessionInfo* s, Chosen& c, bool cacheAllowed, int* errCode, char* errText) {
  if (cacheAllowed && CacheRuleHolds(s)) {
    KTO_BIN_Copy(c.cert.get(), s->cachedCert);
    if (Filled(s->cachedKey)) {
      KTO_BIN_Copy(c.key.get(), s->cachedKey);
      c.have = true;
      return 0;
    }
    c.Drop();
  }
  int rc = Do_FileCertSelect4Court(c.cert.get(), c.key.get(), 0, s, 1, errCode, errText);
  if (rc == -3) return -3;
  if (rc == -1) return -2;
  if (rc != 0) return -1;
  c.have = true;
  return 0;
}

using Chooser = int (*)(FileSessionInfo*, Chosen&, bool, int*, char*);

// The signer is chosen when the first file needs one and kept for the rest. A cancel or a failed
// choice ends the loop, while another file's failure is remembered and the next file is tried.
int MultiFileSign(FileSessionInfo* s, char* fileList, int* errCode, char* errText, char* outputList, Chooser choose) {
  if (!s || !outputList) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText, -1);
  // The flag is cleared in the caller's own session record and stays cleared after the return.
  s->signOption &= ~FILE_SIGN_MULTI_CERT;
  std::vector<std::string> files;
  if (!SplitList(fileList, files)) return FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText, -1);
  // Text already in outputList is kept and new paths go behind it, so the buffer must hold a
  // terminated string on entry.
  std::string written(plat::FieldText(outputList, kOutputListSize));
  Chosen chosen;
  // After this signer was found on a file, the cache would only offer it again.
  bool cacheAllowed = true;
  int result = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!chosen.have) {
      int rc = choose(s, chosen, cacheAllowed, errCode, errText);
      if (rc != 0) {
        result = rc;
        break;
      }
    }
    char out[kSignOutSize] = {0};
    int rc = Do_FileSign(s, files[i].c_str(), out, chosen.cert.get(), chosen.key.get(), errCode, errText);
    if (rc == -2) {
      result = -2;
      break;
    }
    if (rc == 0) {
      written += out;
      written += '|';
      // The list must stay below the buffer size to leave room for the closing zero. The path and
      // its bar are taken off again, and a later, shorter path may still fit.
      if (written.size() >= kOutputListSize) {
        written.resize(written.size() - std::strlen(out) - 1);
        result = FailCode(ZRQV_ERR_INVALID_ARGUMENT, nullptr, errCode, errText, -1);
      }
      continue;
    }
    if (errCode && *errCode == ZRQV_ERR_SAME_SIGNER) {
      // The list starts over with another signer, and this time the choice goes straight to the
      // dialog.
      MessageBoxA(0, errText ? errText : "", nimbra::texts::Load(kCaption).c_str(), MB_ICONWARNING | MB_SYSTEMMODAL);
      written.clear();
      chosen.Drop();
      cacheAllowed = false;
      result = 0;
      i = static_cast<size_t>(-1);  // the loop's step makes it the first file again
      continue;
    }
    result = -1;
  }
  // Written after a break too, so the caller learns which files were signed before it.
  PutText(outputList, kOutputListSize, written);
  return result;
}

}  // namespace
}  // namespace util

UTIL_API int Do_MultiFileSign(FileSessionInfo* session, char* fileList, int* errCode, char* errText,
                              char* outputList) {
  return plat::Guarded(
      -1, [&] { return util::MultiFileSign(session, fileList, errCode, errText, outputList, util::ChooseSigner); });
}

UTIL_API int Do_MultiFileSign4Court(FileSessionInfo* session, char* fileList, int* errCode, char* errText,
                                    char* outputList) {
  return plat::Guarded(-1, [&] {
    return util::MultiFileSign(session, fileList, errCode, errText, outputList, util::ChooseCourtSigner);
  });
}
