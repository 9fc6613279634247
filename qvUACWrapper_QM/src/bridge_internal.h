// Shared by the connection and the forwarders of the bridge; not exported.
#pragma once
#include <plat/com.h>
#include <plat/secure.h>
#include <plat/text.h>

#include <mutex>
#include <string>

// The interfaces as the elevated servers define them.
#include <uac/interfaces.h>

namespace qvuac {

using uac::ICSPSvr;
using uac::IUAC;

IUAC* Broker();
ICSPSvr* CspServer();

// An ANSI text as a BSTR (null stays null); wiped when freed.
class Bstr {
 public:
  explicit Bstr(const char* ansi) {
    if (!ansi) return;
    std::u16string w = plat::AnsiToUtf16(ansi);
    b_ = SysAllocStringLen(w.data(), UINT(w.size()));
    plat::Wipe(w.data(), w.size() * sizeof(char16_t));
    ok_ = b_ != nullptr;
  }
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }
  bool ok() const { return ok_; }

 private:
  BSTR b_ = nullptr;
  bool ok_ = true;
};

inline void EnsureInterfaces() {
  static std::once_flag once;
  std::call_once(once, [] { uac::RegisterInterfaces(); });
}

}  // namespace qvuac
