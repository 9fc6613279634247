// The exports' failure path: the code and its text (detail in place of %s)
// into the caller's outputs, each when given, and -1 back.
#pragma once
#include <string>

#include "binding/binding.h"
#include "lang_texts.h"

namespace certmng {

inline int ReportFailure(int code, const char* detail, int* outCode, char* outText) {
  qvCertMng_SetErrCodeMsg(code, detail, outCode, outText);
  return -1;
}
inline int ReportFailure(int code, const std::string& detail, int* outCode, char* outText) {
  return ReportFailure(code, detail.c_str(), outCode, outText);
}
inline int ReportFailure(int code, int* outCode, char* outText) {
  return ReportFailure(code, nullptr, outCode, outText);
}
// The same into a carried pair of outputs.
inline int ReportFailure(int code, const std::string& detail, const nimbra::texts::Failure& out) {
  return ReportFailure(code, detail.c_str(), out.code, out.text);
}
inline int ReportFailure(int code, const nimbra::texts::Failure& out) {
  return ReportFailure(code, nullptr, out.code, out.text);
}

}  // namespace certmng
