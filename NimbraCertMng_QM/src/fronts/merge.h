// What the hard-disk and drive front-ends share: merging the layouts' lists
// into one, ordering an acceptable list by the issuer names, and the error
// outputs a chain of layout calls reads back.
#pragma once
#include <NimbraCertMng_QM.h>

#include <functional>
#include <vector>

struct CANameNode;

namespace certmng::fronts {

// One layout's list call: 0 with a new list in *out, or a failure.
template <class L>
using LayoutList = std::function<int(L** out)>;

// Calls every layout in turn, whatever the earlier ones answered, and copies
// the entries of those that gave a list into one new list, layout after
// layout. 0, or 122 reported (-1) when the merged list cannot be made.
int Merge(const std::vector<LayoutList<HardCertDNList>>& layouts, HardCertDNList** out, int* errCode, char* errMsg);
int Merge(const std::vector<LayoutList<FileCertList>>& layouts, FileCertList** out, int* errCode, char* errMsg);

// Rebuilds the list in the order of the acceptable issuer names, dropping the
// entries of other issuers; no names leaves it as it is. 0, or -1 when the new
// list cannot be made (the list stays).
int SortByAcceptableIssuers(int mode, const CANameNode* names, const char* issuerText, HardCertDNList** list);
int SortByAcceptableIssuers(int mode, const CANameNode* names, const char* issuerText, FileCertList** list);

// The acceptable lists take names in mode 0 and an issuer text in mode 1.
inline bool FilterGiven(int mode, const CANameNode* names, const char* issuerText) {
  return (mode == 0 && names) || (mode == 1 && issuerText);
}

// A certificate and its key were both passed (a pointer and a length each).
inline bool PairGiven(const unsigned char* cert, int certLen, const unsigned char* key, int keyLen) {
  return cert && certLen && key && keyLen;
}

// The caller's error outputs, or stand-ins when the caller gave none, so a
// chain can read the code the last layout set.
class ErrorOutputs {
 public:
  ErrorOutputs(int* code, char* text) : code_(code ? code : &localCode_), text_(text ? text : localText_) {}
  int* code() { return code_; }
  char* text() { return text_; }
  int last() const { return *code_; }
  void Clear() { *code_ = 0; }

 private:
  int localCode_ = 0;
  char localText_[1024] = "";
  int* code_;
  char* text_;
};

}  // namespace certmng::fronts
