// Session user data per server address, the browser's process id and the
// process-id strings.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/ipc.h>
#include <plat/secure.h>
#include <plat/system.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/cipher.h>
#include <tarvok/constants.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sysinfo.h"

namespace util {
namespace {

// Keeps one text per server address in a fixed in-memory table, and turns the process id into an
// encrypted string and back. The set, get and clear calls share one table whose methods each take
// its mutex, so callers need no lock of their own. Data that starts with one of two prefixes
// bypasses the table and goes out as a message instead. An id string is built by joining,
// encrypting, Base64 coding and prefixing, and is read back in reverse. Both directions fetch the
// key anew, so a string reads back as long as the key setting has not changed in between.
constexpr size_t kEntries = 128, kField = 4096;

bool SameAddress(const char* a, const char* b) { return _stricmp(a, b) == 0; }

// A zeroed 4,096-byte text holding at most 4,095 characters of text.
std::unique_ptr<char[]> NewField() { return std::unique_ptr<char[]>(new (std::nothrow) char[kField]()); }
// Clears the whole field first, so no tail of a longer earlier text stays in memory; the last byte
// is never written by the copy and ends the text.
void Fill(char* field, const char* text) {
  std::memset(field, 0, kField);
  std::strncpy(field, text, kField - 1);
}

// A null address marks a free slot, which is what Set, Get and Clear test first.
struct UserDataEntry {
  std::unique_ptr<char[]> address, data;
};

// The table lives as long as the library: its destructor is the unload work
// that frees every entry.
class SessionTable {
 public:
  // Searches the whole table before taking a free slot, because Clear leaves gaps: with slot 2
  // freed and the address in slot 5, slot 5 is overwritten and no duplicate appears in slot 2. A
  // full table or a failed allocation gives -1.
  int Set(const char* address, const char* data) {
    std::lock_guard<std::mutex> lock(mu_);
    UserDataEntry* free = nullptr;
    for (auto& e : entries_) {
      if (!e.address) {
        if (!free) free = &e;
        continue;
      }
      if (SameAddress(e.address.get(), address)) {
        if (!e.data && !(e.data = NewField())) return -1;
        Fill(e.data.get(), data);
        return 0;
      }
    }
    if (!free) return -1;
    // Both fields are allocated before the entry is touched, so a failure leaves the slot free and
    // not half filled.
    auto a = NewField(), d = NewField();
    if (!a || !d) return -1;
    Fill(a.get(), address);
    Fill(d.get(), data);
    free->address = std::move(a);
    free->data = std::move(d);
    return 0;
  }
  int Get(const char* address, char* out, int outSize) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : entries_) {
      if (!e.address || !SameAddress(e.address.get(), address)) continue;
      if (!e.data) return -1;
      // A text longer than outSize - 1 is cut, still ends in a zero, and still counts as success.
      std::snprintf(out, size_t(outSize), "%s", e.data.get());
      return 0;
    }
    return -1;
  }
  void Clear(const char* address) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : entries_) {
      // A null address skips nothing and so empties the whole table; otherwise the loop can stop
      // at the first match, since Set overwrites a match and adds no second entry.
      if (address && (!e.address || !SameAddress(e.address.get(), address))) continue;
      e = UserDataEntry{};
      if (address) return;
    }
  }

 private:
  std::mutex mu_;
  std::array<UserDataEntry, kEntries> entries_;
};

SessionTable g_table;

// The process-id key: a setting of the machine, else the built-in value.
constexpr char kBuiltInPidKey[] = "QmZrPidStringKey";

plat::SecureString PidKey() {
  auto value = RegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", "PidStringKey", 64);
  plat::SecureString key(kBuiltInPidKey);
  // Exactly 16 letters replace the built-in key; a value of 15 or 17 characters, or one with a
  // digit in it, is ignored.
  if (value && value->size() == 16) {
    bool letters = true;
    for (char c : *value) letters = letters && std::isalpha(static_cast<unsigned char>(c));
    if (letters) key.assign(value->data(), value->size());
  }
  if (value) plat::Wipe(value->data(), value->size());
  return key;
}

int PidCipher(bool encrypt, std::span<const uint8_t> in, tarvok::OwnedBin& out) {
  plat::SecureString k = PidKey();
  tarvok::OwnedBin src(in), key(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
  KTO_CIPHER_PARAM param{};
  return encrypt ? KTO_Encryption(out.get(), src.get(), key.get(), &param, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC)
                 : KTO_Decryption(out.get(), src.get(), key.get(), &param, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC);
}

}  // namespace
}  // namespace util

UTIL_API int SetSessionUserData(const char* address, char* data, int) {
  return plat::Guarded(-1, [&] {
    if (!address || !data) return -1;
    int kind = 0;
    char* payload = nullptr;
    // The prefix is stripped from the payload: "MPHONE:abc" sends "abc" with a length of 3, the
    // ending zero not counted. The message's own result is dropped, and the caller gets what
    // SetMPhoneDataEx returns.
    if (std::strncmp(data, "MPHONE:", 7) == 0) kind = TORVANE_DATA_MPHONE, payload = data + 7;
    else if (std::strncmp(data, "MOBISIGN:", 9) == 0) kind = TORVANE_DATA_MOBILE_SIGNING, payload = data + 9;
    if (kind) {
      COPYDATASTRUCT cds{ULONG_PTR(kind), DWORD(std::strlen(payload)), payload};
      ZRQV_SendMsgToTVN(TORVANE_MSG_COPYDATA, 0, &cds);
      return SetMPhoneDataEx(payload, kind);
    }
    return util::g_table.Set(address, data);
  });
}

UTIL_API int GetSessionUserData(const char* address, char* out, int outSize) {
  return plat::Guarded(-1, [&] {
    if (!address || !out || outSize <= 0) return -1;
    return util::g_table.Get(address, out, outSize);
  });
}

UTIL_API int ClearSessionUserData(const char* address) {
  plat::GuardedVoid([&] { util::g_table.Clear(address); });
  return 0;
}

UTIL_API DWORD ZRQV_GetCurrentProcessId(void) {
  const DWORD self = GetCurrentProcessId();
  return plat::Guarded(self, [&]() -> DWORD {
    // Only this process's entry and its parent's are compared: each is read
    // on its own, not from a list of every process (the signing calls ask
    // several times per call).
    char name[MAX_PATH] = "", parent[MAX_PATH] = "";
    if (PlatProcessImageName(self, name, MAX_PATH) == 0) return self;
    const DWORD parentId = PlatParentProcessId(self);
    if (parentId == 0 || PlatProcessImageName(parentId, parent, MAX_PATH) == 0) return self;
    // Looks one level up: when app.exe was started by another app.exe, the parent's id is
    // returned, so both processes report the same number.
    if (_stricmp(parent, name) == 0 || _stricmp(parent, "firefox.exe") == 0 || _stricmp(parent, "safari.exe") == 0)
      return parentId;
    return self;
  });
}

UTIL_API int ZRQV_GetEncPidStr(const char* text, char* out) {
  return plat::Guarded(-2, [&] {
    if (!text || !out) return -2;
    char pid[16];
    // For process 1234 the number takes 4 characters, which leaves 1,023 - 1 - 4 = 1,018 for the
    // text; "abc" becomes "abc:1234".
    std::snprintf(pid, sizeof pid, "%lu", static_cast<unsigned long>(ZRQV_GetCurrentProcessId()));
    // The text is cut so that the colon and the number still fit 1,023 characters.
    std::string plain(text, strnlen(text, 1023 - 1 - std::strlen(pid)));
    plain += ":";
    plain += pid;
    tarvok::OwnedBin cipher;
    if (util::PidCipher(true, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                        cipher) != 0)
      return -2;
    KTO_BIN b64{};
    if (KTO_BinToBase64(&b64, cipher.get()) != 0) {
      KTO_BIN_Reset(&b64);
      return -1;
    }
    std::string encoded(reinterpret_cast<const char*>(b64.data), strnlen(reinterpret_cast<const char*>(b64.data), b64.length));
    KTO_BIN_Reset(&b64);
    // The 3 stands for the two semicolons and the ending zero; out must have room for
    // ZRQV_PIDSTR_MAX bytes.
    if (encoded.size() + 3 > ZRQV_PIDSTR_MAX) return -1;
    std::snprintf(out, ZRQV_PIDSTR_MAX, ";;%s", encoded.c_str());
    return 0;
  });
}

UTIL_API int ZRQV_GetDecPidStr(const char* pidString, char* out) {
  return plat::Guarded(-2, [&] {
    if (!pidString || !out) return -1;
    // From here on a failure leaves out as an empty string; unusable input gives -1, a failed
    // decryption or an overlong text -2.
    out[0] = 0;
    if (strnlen(pidString, 2) < 2) return -1;
    tarvok::OwnedBin raw;
    if (KTO_Base64ToBin(raw.get(), pidString + 2, -1) != 0 || raw.view().empty()) return -1;
    tarvok::OwnedBin plain;
    if (util::PidCipher(false, raw.view(), plain) != 0) return -2;
    auto v = plain.view();
    std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
    text = text.substr(0, text.find('\0'));
    // The caller's out has no size: 1,023 characters and the zero at most.
    if (text.size() > 1023) return -2;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return 0;
  });
}
