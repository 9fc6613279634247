/*
 * Turns numeric error codes into the code and message kept in the session record, where the
 * exported getters read them back. A code is first resolved to a text id, or marked as one whose
 * wording the caller brings; the text is then loaded and, for a few codes, extended with details.
 * One record holds one error, so a later report replaces the earlier one. Medium failures are
 * first translated into these codes, while StoreErrorCodeMsg skips the lookup and stores what it
 * is given.
 */
#include "qv_common/errors.h"

#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/winsock.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "lang_texts.h"

namespace qvcs {
namespace {

struct Entry {
  int code, textId;
};

// Code to text id; codes that share an id have one row each.
constexpr Entry kTable[] = {
    {107, 20033},   {122, 20016},   {145, 20034},   {148, 20261},   {149, 20262},   {5007, 20266},  {-2500, 20266},
    {-9002, 20354}, {-2402, 20354}, {-9001, 20353}, {-2401, 20353}, {-9000, 20352}, {-2400, 20352}, {-2501, 20344},
    {-2301, 20123}, {-2300, 20348}, {-2110, 20342}, {-2020, 20368}, {-2019, 20367}, {-2018, 20366}, {-2017, 20294},
    {-2016, 20295}, {-2015, 20120}, {-2014, 20340}, {-2013, 20338}, {-2010, 20288}, {-2009, 20337}, {-2008, 20290},
    {-2007, 20336}, {-2006, 20117}, {-2005, 20335}, {-2004, 20334}, {-2003, 20038}, {-2002, 20333}, {-2001, 20332},
    {-2000, 20331}, {-1705, 20330}, {-1704, 20012}, {-1703, 20329}, {-1701, 20300}, {-88, 20300},   {-1603, 20107},
    {-1601, 20328}, {-1500, 20105}, {-1403, 20327}, {-1402, 20326}, {-1401, 20325}, {-1400, 20324}, {-1321, 20323},
    {-1320, 20322}, {-1319, 20321}, {-1318, 20320}, {-1313, 20319}, {-1312, 20236}, {-1311, 20318}, {-1310, 20317},
    {-1301, 20316}, {-1201, 20031}, {-1200, 20263}, {-1102, 20315}, {-1101, 20314}, {-1007, 20028}, {-1006, 20103},
    {-1005, 20313}, {-1001, 20040}, {-906, 20070},  {-905, 20298},  {-904, 20069},  {-903, 20068},  {-900, 20065},
    {-853, 20339},  {-852, 20312},  {-851, 20311},  {-850, 20030},  {-804, 20310},  {-803, 20309},  {-802, 20308},
    {-801, 20307},  {-800, 20029},  {-754, 20017},  {-753, 20306},  {-752, 20305},  {-751, 20304},  {-750, 20303},
    {-706, 20341},  {-608, 10017},  {-607, 20302},  {-603, 20297},  {-602, 20301},  {-204, 20092},  {-200, 20090},
    {-201, 20090},  {-202, 20090},  {-152, 20089},  {-151, 20085},  {-150, 20084},  {-130, 20073},  {-120, 20072},
    {-110, 20071},  {-102, 20094},  {-91, 20087},   {-90, 20086},   {-87, 20299},   {-20, 20088},   {-1322, 20370},
};

// These codes have no fixed text: ErrorTextId answers -1 for them and SetErrorCodeMsg shows the
// caller's text. The list is searched before the table, so a table row for one of them would have
// no effect.
constexpr int kCallerText[] = {128, -1300, -1600, -1602, -1700, -1702, -1800, -2011, -2012, -2200};

constexpr int kUnknownCode = -160, kUnknownText = 20121;

std::span<char> Message(QVSession* s) { return {s->szErrMsg, sizeof s->szErrMsg}; }

// The message becomes the text of id in the current language (empty when the
// language library has none).
void LoadText(QVSession* s, int id) { plat::FillField(Message(s), nimbra::texts::Load(id, sizeof s->szErrMsg)); }

// Appends to the message, cut to the field.
void Append(QVSession* s, std::string_view more) {
  // This view points into the very field that is refilled below, so the text is copied into a
  // string of its own first.
  const std::string_view now = plat::FieldText(s->szErrMsg);
  std::string joined(now);
  joined += more;
  plat::FillField(Message(s), joined);
}

}  // namespace

// Gives a positive text id, -1 when the caller supplies the text, or 0 for an unknown code.
int ErrorTextId(int code) {
  for (int c : kCallerText)
    if (c == code) return -1;
  // Ten consecutive codes map to ten consecutive ids, counting away from zero: -140 gives 20074
  // and -145 gives 20079.
  if (code <= -140 && code >= -149) return 20074 + (-140 - code);  // -149 gives 20083
  for (const auto& e : kTable)
    if (e.code == code) return e.textId;
  return 0;
}

// The session must not be null here; the exported wrapper checks that. The text is used only for
// the caller-text codes and for -201 and -202, and is ignored otherwise.
int SetErrorCodeMsg(QVSession* s, int kind, int code, const char* text) {
  s->nErrCode = code;
  const int id = ErrorTextId(code);
  if (id < 0) {
    if (text) {
      plat::FillField(Message(s), text);
    } else {
      LoadText(s, 0);
    }
  } else if (id > 0) {
    LoadText(s, id);
  } else {
    // The code asked for is not kept: code 0, for example, has no row, so it ends up as -160 with
    // the unknown-error text and does not clear the error.
    s->nErrCode = kUnknownCode;
    LoadText(s, kUnknownText);
  }
  // Code -200 shares text 20090 with these two but gets no host line. The label is added even when
  // text is null.
  if ((code == -201 || code == -202) && kind != 3 && kind != 4) {
    Append(s, "\n\n[hostname] : ");
    if (text) Append(s, text);
  }
  // Winsock keeps its last error per thread, so the number fits only if this runs on the thread
  // whose socket call failed, before another one changes it. The line needs at most 34 of the 64
  // bytes, terminator included.
  if (code == -905) {
    char line[64];
    std::snprintf(line, sizeof line, "\n\n[WSAGetLastError] : %d", WSAGetLastError());
    Append(s, line);
  }
  return 0;
}

int StoreErrorCodeMsg(QVSession* s, int code, std::string_view text) {
  s->nErrCode = code;
  plat::FillField(Message(s), text, plat::Overflow::Cut, plat::Tail::Zero);
  return 0;
}

// Results other than -2 to -6 leave the record as it was.
int SetMediumErrorCodeMsg(QVSession* s, int, int result, int mediumCode, const char* mediumText) {
  if (!s) return 0;
  switch (result) {
    case -6: SetErrorCodeMsg(s, 0, -1705, nullptr); break;
    case -5: SetErrorCodeMsg(s, 0, -1400, nullptr); break;
    case -4: SetErrorCodeMsg(s, 0, -1704, nullptr); break;
    case -3: SetErrorCodeMsg(s, 0, -1703, nullptr); break;
    case -2:
      // The code is set directly so that the medium's own text stays: through SetErrorCodeMsg,
      // -1701 would show text 20300 instead.
      if (mediumCode == 136 || mediumCode == -412 || mediumCode == -413) {
        s->nErrCode = -1700;
      } else if (mediumCode == -414) {
        s->nErrCode = -1702;
      } else if (mediumCode == -400) {
        s->nErrCode = -1701;
      }
      plat::FillField(Message(s), mediumText ? mediumText : "");
      break;
    default: break;
  }
  return 0;
}

}  // namespace qvcs

QVCS_API int QV_SetErrorCodeMsg(QVSession* session, int kind, int code, const char* text) {
  if (!session) return -1;
  return plat::Guarded(-1, [&] { return qvcs::SetErrorCodeMsg(session, kind, code, text); });
}

QVCS_API int QV_LastErrCode(QVSession* session) { return session ? session->nErrCode : -1; }

// Returns 0 even when nothing was copied, so the caller cannot tell from it whether out was
// filled. A message longer than size is cut.
QVCS_API int QV_LastErrMsg(QVSession* session, char* out, int size) {
  if (session && out && size > 0)
    plat::FillField(std::span<char>(out, static_cast<size_t>(size)), plat::FieldText(session->szErrMsg),
                    plat::Overflow::Cut, plat::Tail::Zero);
  return 0;
}
