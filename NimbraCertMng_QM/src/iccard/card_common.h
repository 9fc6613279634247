// What the IC card listing, writes and deletes share: the standard card's
// refresh and release, buffers given back on every way out, the progress
// window, the loaded vendor driver, error reports and certificate texts.
#pragma once
#include <NimbraCertMng_QM.h>
#include <plat/base.h>
#include <plat/secure.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "binding/binding.h"

namespace certmng::iccard {

// The PIN buffer the dialogs fill (they write at most 9 bytes).
constexpr size_t kPinSize = 64;

constexpr int kWrongPinResult = -1003;  // the card refused the PIN
constexpr int kCardFull = -1007;

// Reports code (detail in place of %s) and returns -1.
int Fail(int code, const char* detail, int* errCode, char* errMsg);
// The wrong-PIN report: the tries left as detail when not 0.
int FailWrongPin(int tries, int* errCode, char* errMsg);

// Disconnects and clears the PIN the IC card library holds.
void Release();
// A fresh connection with the PIN set again.
void Refresh(const char* pin);

// A buffer the IC card library handed out, given back with ZRSC_Free.
struct CardBuf {
  unsigned char* p = nullptr;
  int len = 0;
  CardBuf() = default;
  CardBuf(const CardBuf&) = delete;
  CardBuf& operator=(const CardBuf&) = delete;
  ~CardBuf() { Reset(); }
  void Reset();
  bool Present() const { return p && len > 0; }
  std::span<const uint8_t> view() const { return {p, Present() ? size_t(len) : 0}; }
};

// A loaded vendor driver, unloaded when it goes.
class Driver {
 public:
  // Loads the driver (its message into message) and keeps it when it reaches a card.
  explicit Driver(char* message);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() { Unload(); }
  HMODULE get() const { return h_; }
  explicit operator bool() const { return h_ != 0; }
  void Unload();

 private:
  HMODULE h_ = 0;
};

// A buffer a vendor driver handed out, given back with ZRC_Free.
struct DriverBuf {
  HMODULE h = 0;
  unsigned char* p = nullptr;
  int len = 0;
  explicit DriverBuf(HMODULE module) : h(module) {}
  DriverBuf(const DriverBuf&) = delete;
  DriverBuf& operator=(const DriverBuf&) = delete;
  ~DriverBuf() { Reset(); }
  void Reset();
  bool Present() const { return p && len > 0; }
  std::span<const uint8_t> view() const { return {p, Present() ? size_t(len) : 0}; }
};

// The one-line progress window over the foreground window, closed when it goes.
class Progress {
 public:
  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { Close(); }
  void Show(int textId);
  void Close() { window_.Close(); }

 private:
  InfoWindow window_;
};

// Text textId in the current language, detail in place of its "%s".
std::string Text(int textId, const char* detail = nullptr);
// The system-modal Yes/No question textId under caption 1216: true for Yes.
bool Ask(int textId);

bool IsPem(const unsigned char* data, int length);
// Subject or issuer DN text of a DER certificate; none when it does not decode.
std::optional<std::string> SubjectOf(std::span<const uint8_t> der);
std::optional<std::string> IssuerOf(std::span<const uint8_t> der);

}  // namespace certmng::iccard
