// Entry names of the private-CA store.
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <tarvok/bin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <plat/text.h>

#include "helpers/helpers.h"
#include "npki/core.h"
#include "npki/entry.h"
#include "pri/pri.h"

namespace certmng::pri {

std::string StorageRoot() {
  char* dir = qvCertMng_GetCertStorageDir();
  std::string root = dir ? dir : "";
  std::free(dir);
  return root;
}

int EntryName(const std::string& subject, std::string* name, int* errCode, char* errMsg) {
  KTO_BIN in{static_cast<uint32_t>(subject.size()),
             reinterpret_cast<unsigned char*>(const_cast<char*>(subject.data()))};
  tarvok::OwnedBin digest;
  int rc = KTO_Hash(digest.get(), &in, KTO_DIGEST_SHA1);
  if (rc != 0 || digest.get()->length == 0) {
    if (rc == 0) rc = -1;
    if (errCode) *errCode = rc;
    if (errMsg) {
      const char* reason = KTO_GetErrReason(rc, 1);
      plat::FillField({errMsg, 1024}, reason ? reason : "");
    }
    return rc;
  }
  name->clear();
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < digest.get()->length; ++i) {
    name->push_back(kHex[digest.get()->data[i] >> 4]);
    name->push_back(kHex[digest.get()->data[i] & 15]);
  }
  return 0;
}

namespace {

// The digest of the text names the entry, so the cut keeps everything before
// the last "-", blanks included: the same subject spelt without them is another
// entry. (The folder stores trim them because Windows drops a folder name's
// trailing blanks; a digest has no such forgiveness.)
std::string CutBeforeLastDash(std::string s) {
  if (npki::DnValue(s, "c").size() < 3) return s;
  size_t dash = s.rfind('-');
  if (dash != std::string::npos) s.resize(dash);
  return s;
}

}  // namespace

std::string WriteName(const char* subject) {
  std::string s(subject, strnlen(subject, 1023));
  return CutBeforeLastDash(npki::Trimmed(s));
}

std::string DriveWriteName(const char* subject) {
  return CutBeforeLastDash(std::string(subject, strnlen(subject, 1023)));
}

std::string DriveFolder(const std::string& drive) { return drive + "tarvokca"; }

}  // namespace certmng::pri
