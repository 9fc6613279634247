// The user message of a certificate-path validation result.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "lang_texts.h"
#include "util_internal.h"

namespace {

enum Class { kValid = 0, kWarning = 1, kError = 2 };

struct Row {
  int first, last;  // a code range, mapped one by one from text
  int text;
  Class cls;
  bool stamp;  // the result concerns a time: the Korean time goes to timeOut
};

// The validator numbers its failures after these rows (tarvok/pvd.h), so the
// text of each row says what its code means; a code without a row reads as
// the toolkit's reason text, an error.
constexpr Row kRows[] = {
    {0, 0, 10123, kValid, false},          {43037, 43037, 10123, kValid, false},
    {43001, 43003, 20142, kError, false},  {43030, 43032, 20145, kError, false},
    {43033, 43033, 20148, kWarning, false}, {43034, 43034, 20149, kWarning, true},
    {43035, 43035, 20150, kWarning, false}, {43036, 43036, 20151, kError, false},
    {43040, 43041, 20152, kError, false},  {43043, 43050, 20154, kError, false},
    {43052, 43053, 20162, kError, false},  {43060, 43060, 20164, kWarning, false},
    {43061, 43061, 20140, kWarning, false}, {43062, 43062, 20141, kWarning, true},
    {43063, 43063, 20165, kWarning, false}, {43070, 43072, 20166, kWarning, false},
    {43073, 43073, 20169, kWarning, true}, {43074, 43074, 20170, kWarning, false},
    {43080, 43081, 20171, kWarning, false}, {43085, 43085, 20173, kWarning, false},
    {43090, 43092, 20174, kWarning, false}, {43093, 43093, 20177, kWarning, true},
    {43094, 43095, 20178, kWarning, false}, {43100, 43104, 20180, kWarning, false},
    {43140, 43141, 20185, kWarning, false}, {43160, 43160, 20187, kWarning, false},
    {43180, 43180, 20188, kWarning, false},
};

}  // namespace

namespace util {
// The Korean time (UTC + 9 hours, carried into the date) of a UTC instant.
void KoreanTime(long long utc, char* out) {
  std::time_t kst = static_cast<std::time_t>(utc + 9 * 3600);
  std::tm t{};
  gmtime_r(&kst, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::memcpy(out, text, 19);  // "yyyy-mm-dd hh:mm:ss" and its terminator
  out[19] = 0;
}
}  // namespace util

UTIL_API int SetVerifyCertErrMsg(int code, char* out, char* timeOut) {
  return plat::Guarded(int{kError}, [&] {
    for (const Row& r : kRows) {
      if (code < r.first || code > r.last) continue;
      if (const auto text = out ? nimbra::texts::Find(r.text + (code - r.first)) : std::nullopt)
        plat::FillField({out, nimbra::texts::kTextSize}, *text);
      if (r.stamp && timeOut) util::KoreanTime(std::time(nullptr), timeOut);
      return static_cast<int>(r.cls);
    }
    if (out) {
      const char* reason = KTO_GetErrReason(code, 1);
      plat::FillField({out, 1024}, reason ? reason : "");
    }
    return static_cast<int>(kError);
  });
}
