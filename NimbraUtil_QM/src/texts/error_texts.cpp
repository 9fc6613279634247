// Error codes to user texts in the current language.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>

#include <cstring>
#include <string>
#include <string_view>

#include "lang_texts.h"

namespace {

struct Row {
  int first, last;  // codes; with last_text, mapped one by one in order
  int text, last_text;
  bool argument;    // the text is a format with one "%s" for the detail
};

// A row with one text id maps all its codes to it.
constexpr Row kRows[] = {
    {101, 106, 20212, 20217, false}, {108, 109, 20220, 20221, false}, {110, 110, 20197, 20197, true},
    {111, 111, 20196, 20196, false}, {112, 112, 20223, 20223, true},  {113, 114, 20224, 20225, false},
    {115, 115, 20226, 20226, true},  {116, 116, 20015, 20015, false}, {117, 121, 20227, 20231, true},
    {122, 122, 20016, 20016, false}, {123, 123, 20232, 20232, true},  {124, 125, 20233, 20234, false},
    {126, 126, 20235, 20235, true},  {127, 127, 20029, 20029, false}, {128, 130, 20236, 20238, false},
    {131, 131, 20014, 20014, false}, {132, 132, 20239, 20239, false}, {133, 133, 20222, 20222, false},
    {134, 134, 20240, 20240, false}, {135, 135, 20193, 20193, false}, {136, 136, 20241, 20241, false},
    {137, 137, 20020, 20020, false}, {138, 138, 20207, 20207, true},  {139, 140, 20242, 20243, true},
    {141, 141, 20031, 20031, false}, {142, 143, 20036, 20037, false}, {144, 144, 20022, 20022, false},
    {145, 145, 20387, 20387, false},
    {147, 147, 20244, 20244, false}, {148, 149, 20261, 20262, false}, {150, 150, 20131, 20131, false},
    {151, 151, 20246, 20246, false}, {152, 152, 20245, 20245, false}, {153, 153, 20247, 20247, false},
    {162, 162, 20263, 20263, false}, {163, 163, 20295, 20295, false}, {164, 164, 20361, 20361, false},
    {301, 301, 20016, 20016, false}, {302, 304, 20229, 20231, true},  {305, 305, 20248, 20248, false},
    {306, 306, 20197, 20197, true},  {307, 307, 20015, 20015, false}, {308, 308, 20249, 20249, true},
    {309, 309, 20250, 20250, false}, {310, 310, 20031, 20031, false}, {311, 311, 20240, 20240, false},
    {401, 401, 20113, 20113, false}, {402, 402, 20251, 20251, false}, {403, 403, 20252, 20252, true},
    {404, 406, 20253, 20255, false}, {501, 503, 20258, 20260, false}, {600, 600, 20274, 20274, false},
    {5001, 5002, 20256, 20257, false}, {5003, 5004, 20264, 20264, true}, {5005, 5006, 20265, 20265, true},
    {5007, 5014, 20266, 20273, false}, {5015, 5015, 20275, 20275, false}, {5016, 5016, 20369, 20369, false},
    {45001, 45001, 20029, 20029, false},
    {45003, 45003, 20016, 20016, false}, {45010, 45010, 20270, 20270, false}, {45011, 45013, 20272, 20272, false},
    {45014, 45014, 20271, 20271, false}, {45015, 45016, 20276, 20277, false}, {45017, 45017, 20272, 20272, false},
    {45020, 45021, 20278, 20279, false}, {45030, 45030, 20255, 20255, false}, {45031, 45031, 20280, 20280, false},
    {45032, 45032, 20271, 20271, false}, {45033, 45033, 20276, 20276, false}, {45035, 45036, 20281, 20282, false},
};

constexpr size_t kText = 1024;

// Straight into the caller's output: a missing text leaves what it held, as
// the export always has (the texts archive's Failure would clear it).
int Load(int id, char* out) { return ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, out, kText); }

// The text of id with detail in its "%s" (a null detail reads as empty; no
// text leaves an empty format), cut to 1,023 bytes without splitting a
// double-byte character. The language text is never handed to printf.
void Argument(int id, const char* detail, char* out) {
  plat::FillField({out, kText}, nimbra::texts::LoadFilled(id, {detail ? detail : ""}));
}

}  // namespace

UTIL_API int ZRQV_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText) {
  return plat::Guarded(code, [&] {
    if (outCode) *outCode = code;
    if (!outText) return code;
    if (code == 107) {
      if (detail)
        Argument(20218, detail, outText);
      else
        Load(20219, outText);
      return code;
    }
    for (const Row& r : kRows) {
      if (code < r.first || code > r.last) continue;
      int id = r.text == r.last_text ? r.text : r.text + (code - r.first);
      if (r.argument)
        Argument(id, detail, outText);
      else
        Load(id, outText);
      break;
    }
    return code;
  });
}
