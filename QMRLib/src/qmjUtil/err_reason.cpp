#include "qmjUtil/err_reason.h"

#include <OskelPKIX_QM.h>

#include "qmjUtil/strings.h"

namespace qmj {
namespace {

constexpr const char kUndefined[] = "UnDefined Error Reason";

// The blocks of engine codes and the string id of each block's first code.
struct Block {
  int first, last;
  unsigned base;
};
constexpr Block kBlocks[] = {{101, 103, 100}, {201, 205, 230}, {301, 303, 103}, {401, 402, 105},
                             {501, 514, 106}, {601, 602, 119}, {701, 702, 120}};

}  // namespace

std::string ErrReason(int code, int selector) {
  if (code == 0) return "No Error";
  if (code < 101 || code > 702) {
    const char* text = KTO_GetErrReason(code, selector);
    return text ? text : kUndefined;
  }
  // Codes between the blocks have no text of their own.
  for (const Block& b : kBlocks)
    if (code >= b.first && code <= b.last) {
      std::string text = LoadEngineString(b.base + unsigned(code - b.first));
      return text.empty() ? kUndefined : text;
    }
  return kUndefined;
}

}  // namespace qmj
