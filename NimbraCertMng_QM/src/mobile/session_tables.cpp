#include "mobile/session_tables.h"

#include <NimbraCertMng_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <strings.h>

#include <cstring>
#include <string_view>

#include "binding/binding.h"

namespace certmng::mobile {
namespace {

SessionTable g_transferSessions{};
SessionTable g_relaySessions{};

// The text's parts between "&": address, dataA, dataB, dataC and message. The
// message is the rest after the fourth "&", so it may hold "&" itself.
struct Parts {
  std::array<std::optional<std::string_view>, 5> p;
};

Parts Split(std::string_view text) {
  Parts parts;
  for (size_t i = 0; i < 5; ++i) {
    if (i == 4) {
      parts.p[i] = text;
      break;
    }
    size_t amp = text.find('&');
    parts.p[i] = text.substr(0, amp);
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return parts;
}

void Fill(SessionRow& row, const Parts& parts) {
  if (parts.p[1]) plat::FillField(row.dataA, *parts.p[1]);
  if (parts.p[2]) plat::FillField(row.dataB, *parts.p[2]);
  if (parts.p[3]) plat::FillField(row.dataC, *parts.p[3]);
  if (parts.p[4]) plat::FillField(row.message, *parts.p[4]);
}

SessionTable* TableOfFlags(int flags) {
  if (flags & 0x10) return &g_transferSessions;
  if (flags & 0x20) return &g_relaySessions;
  return nullptr;
}

}  // namespace

SessionTable* TableOf(int kind) {
  if (kind == kKindTransfer) return &g_transferSessions;
  if (kind == kKindRelay) return &g_relaySessions;
  return nullptr;
}

std::optional<std::string> SessionKey(const char* key, bool decode) {
  constexpr size_t kWidth = sizeof(SessionRow::address) - 1;
  std::string_view k(key);
  std::string out;
  if (k == kDefaultAddress) {
    out = k;
  } else if (decode && k.substr(0, 2) == ";;") {
    // Decoded text is never longer than its Base64 form; the buffer holds at
    // least a column's worth more. The wrapper answers 0 and leaves the text as
    // it was when the utility library is missing, so an empty text counts as a
    // failed decode.
    std::string plain(k.size() + 1024, '\0');
    if (qvCertMng_GetDecPidStr(key, plain.data()) != 0) return std::nullopt;
    plain.resize(strnlen(plain.data(), plain.size()));
    if (plain.empty()) return std::nullopt;
    out = std::move(plain);
  } else {
    size_t colons = 0;
    for (char c : k) colons += c == ':';
    out = k;
    if (colons != 3) out += ":" + std::to_string(qvCertMng_GetCurrentProcessId());
  }
  // A key cut to the column would name another session: refused.
  if (out.size() > kWidth) return std::nullopt;
  return out;
}

int FindRow(const char* key, int kind) {
  SessionTable* t = TableOf(kind);
  if (!key || !t) return -1;
  auto k = SessionKey(key, false);
  if (!k) return -1;
  for (int i = 0; i < 5; ++i)
    if ((*t)[i].address[0] && strcasecmp((*t)[i].address, k->c_str()) == 0) return i;
  return -1;
}

const SessionRow& TransferRow() {
  const SessionRow& r0 = g_transferSessions[0];
  return (r0.dataA[0] || r0.dataB[0]) ? r0 : g_transferSessions[1];
}

}  // namespace certmng::mobile

using namespace certmng::mobile;

CERTMNG_API int SetMPhoneDataEx(const char* text, int flags) {
  return plat::Guarded(-1, [&] {
    if (!text) return -1;
    Parts parts = Split(text);
    SessionTable* t = TableOfFlags(flags);
    if (flags & 1) {
      if (!t) return 0;
      SessionRow& row = (*t)[1];
      std::memset(&row, 0, sizeof row);
      if (parts.p[0]) plat::FillField(row.address, kDefaultAddress);
      Fill(row, parts);
      return 0;
    }
    // The key is worked out before the table is chosen: an undecodable key
    // fails the call whatever the flags.
    std::optional<std::string> key;
    if (parts.p[0]) {
      key = SessionKey(std::string(*parts.p[0]).c_str(), true);
      if (!key) return -1;
    }
    if (!t) return 0;
    SessionRow& row = (*t)[0];
    std::memset(&row, 0, sizeof row);
    if (key) plat::FillField(row.address, *key);
    Fill(row, parts);
    return 0;
  });
}

CERTMNG_API int SetMPhoneData(int) { return 0; }

CERTMNG_API int GetMPhoneDataIndex(const char* key, int kind) {
  return plat::Guarded(-1, [&] { return FindRow(key, kind); });
}

CERTMNG_API int ClearMPhoneData(const char* key, int kind) {
  return plat::Guarded(0, [&] {
    SessionTable* t = TableOf(kind);
    if (!t) return 0;
    if (!key || !*key) {
      std::memset(t->data(), 0, sizeof(SessionTable));
      return 0;
    }
    int i = FindRow(key, kind);
    if (i >= 0) std::memset(&(*t)[i], 0, sizeof(SessionRow));
    return 0;
  });
}

CERTMNG_API char* GetMPhoneMsg(const char* key, int kind) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    int i = FindRow(key, kind);
    return i < 0 ? nullptr : (*TableOf(kind))[i].message;
  });
}

CERTMNG_API int GetMPhoneData(const char* key, int field, char* out, int size, int kind) {
  return plat::Guarded(-1, [&] {
    if (!key || !out || size < 1) return -1;
    SessionTable* t = TableOf(kind);
    if (!t) return 0;
    int i = FindRow(key, kind);
    if (i < 0) return -1;
    const SessionRow& r = (*t)[i];
    const char* from = field == 1 ? r.dataA : field == 2 ? r.dataB : field == 3 ? r.dataC : field == 4 ? r.message
                                                                                                         : nullptr;
    if (!from) return -1;
    plat::FillField(std::span(out, size_t(size)), plat::FieldText(from, size_t(size)));
    return 0;
  });
}
