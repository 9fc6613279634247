// The block-encryption worker: keys from the session manager, the encoder of
// the page's mode, and the text the page sends to its server.
#include "block_enc/worker.h"

#include <NimbraCertMng_QM.h>
#include <NimbraSSL_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/mem.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "qv_common/errors.h"
#include "qv_common/vklog.h"
#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

// Encrypts a session's plain data with the session's keys and lays out the result for the page.
// Both entry points run Prepare first, which fetches the keys and may extend szPlain, and then an
// encrypting step that picks input, encoder and output field from nEncMode. Results replace
// lpCipher or lpCipherData in the session, which is shared state without a lock here, so one call
// at a time may work on it. The threaded form reports by a message to tID, the other by its return
// value.
constexpr int kErrEncoder = -1001;
constexpr int kLocationKB = 6;
constexpr int kStorageKB = 0x400;
constexpr size_t kSerialBuffer = 256;
// Room the output layouts keep beside the cipher text: the session id and
// separators; with the asynchronous suffix (";" and 88 Base64 characters).
constexpr size_t kRoom = 128, kRoomAsync = 195, kRoomAsyncNoInput = 129;
constexpr size_t kRandomBytes = 32;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Returns a view into the session's own field, not a copy, so it holds only while szSID stays
// unchanged.
std::string_view TrimmedSid(const QVSession* s) {
  std::string_view v = plat::FieldText(s->szSID);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  return v;
}

// A missing method reads as "": the threaded form then still writes the session id, since it is
// not POST, while the non-threaded form leaves it out, since it is neither GET nor RESET.
std::string_view Method(const QVSession* s) { return s->szMethod ? s->szMethod : ""; }

// Replaces a session output, freeing what it held.
template <class T>
void Replace(T*& field, T* value) {
  // The new value must not be the pointer already held, or the field would keep freed memory. It
  // must come from the toolkit's allocator, because the next replacement frees it with KTO_free.
  if (field) KTO_free(field);
  field = value;
}

// A toolkit buffer freed with the object unless released.
struct Owned {
  char* p = nullptr;
  ~Owned() { KTO_free(p); }
  char* Release() { return std::exchange(p, nullptr); }
};

// The asynchronous modes' key set: a copy of specEnc whose first two key
// bytes, as one word in the machine's order, are XORed with the stored
// sequence number. Wiped and freed with the object.
class DerivedKeys {
 public:
  explicit DerivedKeys(const QVCipherSpec& from) {
    // Nothing is copied unless the new spec was set up and all five source buffers exist.
    // Otherwise ok() stays false and the caller reports kErrMemory.
    ok_ = InitCipherSpec(&spec_) == 0 && from.key && from.mac_key && from.init_vector && from.client_random &&
          from.server_random;
    if (!ok_) return;
    spec_.block_algorithm = from.block_algorithm;
    spec_.hash_algorithm = from.hash_algorithm;
    spec_.sequence_num = from.sequence_num;
    // The lengths are fixed, so the source buffers must hold at least 20, 40, 40, 32 and 32 bytes.
    memcpy(spec_.mac_key, from.mac_key, 20);
    memcpy(spec_.key, from.key, 40);
    memcpy(spec_.init_vector, from.init_vector, 40);
    memcpy(spec_.client_random, from.client_random, kRandomBytes);
    memcpy(spec_.server_random, from.server_random, kRandomBytes);
    uint16_t word;
    memcpy(&word, spec_.key, sizeof word);
    // On a little-endian machine a sequence number of 0x0102 changes the first key byte by XOR
    // 0x02 and the second by XOR 0x01; the other 38 bytes stay as copied.
    word ^= spec_.sequence_num;
    memcpy(spec_.key, &word, sizeof word);
    plat::Wipe(&word, sizeof word);
  }
  ~DerivedKeys() { FreeCipherSpec(&spec_); }
  // A member-wise copy would share the key buffers, and both destructors would then free them.
  DerivedKeys(const DerivedKeys&) = delete;
  DerivedKeys& operator=(const DerivedKeys&) = delete;
  bool ok() const { return ok_; }
  const QVCipherSpec* spec() const { return &spec_; }

 private:
  QVCipherSpec spec_{};
  bool ok_ = false;
};

// The asynchronous suffix: Base64 of both randoms and the sequence number as stored.
std::string AsyncSuffix(const QVCipherSpec& spec) {
  // 32 + 32 + 2 = 66 bytes, which Base64 turns into 22 groups of 4, or 88 characters; the 96-byte
  // text leaves room for the closing zero.
  unsigned char raw[2 * kRandomBytes + 2];
  memcpy(raw, spec.client_random, kRandomBytes);
  memcpy(raw + kRandomBytes, spec.server_random, kRandomBytes);
  memcpy(raw + 2 * kRandomBytes, &spec.sequence_num, 2);
  char text[96] = {};
  ZRSSL_Encode_Base64(text, raw, sizeof raw);
  return text;
}

// A zeroed toolkit block of size bytes holding text.
char* Layout(size_t size, std::string_view text) {
  // The size must be at least the text's length, and larger for the text to end in a zero, because
  // the copy adds no terminator of its own.
  char* p = static_cast<char*>(KTO_calloc(1, size));
  if (p) memcpy(p, text.data(), text.size());
  return p;
}

// Returns 0 so that a caller can store the code and fail in one statement.
int Fail(QVSession* s, int code) {
  if (code) SetErrorCodeMsg(s, 0, code, nullptr);
  return 0;
}

// Fetches the keys of the variant: true, or false with the error stored.
bool FetchKeys(QVSession* s, KeyVariant variant) {
  int rc = FetchSessionKeys(s, variant);
  // Only a positive result is stored here; a negative one also fails the call but leaves the
  // session's error as it was.
  if (rc > 0) SetErrorCodeMsg(s, 0, rc, nullptr);
  return rc == 0;
}

// Steps common to both forms: the keys and the token serial. 1 or 0.
int Prepare(QVSession* s, KeyVariant variant) {
  TheVKLog().Write("<ssl_proc> Start");
  if (!FetchKeys(s, variant)) return 0;
  // Must come before the encryption step, which measures and encrypts szPlain as it then stands. A
  // serial that cannot be read does not fail the call.
  AppenUSBTokenSerial(s->szMethod, s->nAvailableStorage, s->nLocation, &s->szPlain);
  return 1;
}

// Null or empty text gives a null pointer and length 0. The callers take null as nothing to
// encrypt and skip the encoder, which is not an error.
const unsigned char* TextInput(const QVSession* s, int* length) {
  *length = s->szPlain ? static_cast<int>(strlen(s->szPlain)) : 0;
  return *length > 0 ? reinterpret_cast<const unsigned char*>(s->szPlain) : nullptr;
}

const unsigned char* BinInput(const QVSession* s, int* length) {
  *length = s->pPlainBin && s->nPlainBin > 0 ? s->nPlainBin : 0;
  return *length > 0 ? s->pPlainBin : nullptr;
}

// The threaded worker's encryption and layout: 1 or 0 (error stored).
int EncryptThreaded(QVSession* s) {
  // The binary bit wins over the file bit, so mode 0x05 is handled as binary, with Base64 output.
  const bool file = !(s->nEncMode & kEncModeBin) && (s->nEncMode & kEncModeFile);
  const bool bin = (s->nEncMode & kEncModeBin) != 0;
  int length = 0;
  const unsigned char* input = bin || file ? BinInput(s, &length) : TextInput(s, &length);
  if (file) {
    unsigned char* raw = nullptr;
    int rawLength = 0;
    // Without input the encoder is skipped and the call succeeds with lpCipherData null and
    // nCipherData 0.
    if (input && ZRQV_Encrypt_NoMacNoEncoding(&s->specEnc, &raw, &rawLength, input, length) != 0) {
      Replace(s->lpCipherData, static_cast<unsigned char*>(nullptr));
      return Fail(s, kErrEncoder);
    }
    Replace(s->lpCipherData, raw);
    s->nCipherData = input ? rawLength : 0;
    return 1;
  }
  char* cipher = nullptr;
  int cipherLength = 0;
  if (input && ZRQV_Encrypt_Base64(&s->specEnc, &cipher, &cipherLength, input, length) != 0) {
    if (bin) Replace(s->lpCipherData, static_cast<unsigned char*>(nullptr));
    else Replace(s->lpCipher, static_cast<char*>(nullptr));
    return Fail(s, kErrEncoder);
  }
  Owned held{cipher};
  std::string text;
  // With session id "AB" and cipher text "xyz=", a GET yields "AB;xyz=" and a POST yields "xyz=",
  // both in a zeroed block of 4 + 128 bytes. Without input a GET yields "AB" alone.
  if (Method(s) != "POST") {
    text = TrimmedSid(s);
    if (input) text += ";";
  }
  if (input) text.append(cipher, static_cast<size_t>(cipherLength));
  char* out = Layout(static_cast<size_t>(cipherLength) + kRoom, text);
  if (!out) return Fail(s, kErrMemory);
  if (bin) Replace(s->lpCipherData, reinterpret_cast<unsigned char*>(out));
  else Replace(s->lpCipher, out);
  return 1;
}

// The non-threaded encryption: 1 or 0 (error stored).
int EncryptNonThreaded(QVSession* s) {
  const int mode = s->nEncMode;
  const bool reset = Method(s) == "GET" || Method(s) == "RESET";
  int length = 0;
  const unsigned char* input = nullptr;
  // The first mode bit in this order decides: 0x01, 0x10, 0x04, 0x20, else text.
  enum class Form { Bin, BinAsync, File, BinSS, Text, TextAsync } form;
  // The asynchronous text bit 0x08 counts only when none of the four binary bits is set: 0x18 is
  // BinAsync, 0x08 alone is TextAsync.
  if (mode & kEncModeBin) form = Form::Bin;
  else if (mode & kEncModeBinAsynch) form = Form::BinAsync;
  else if (mode & kEncModeFile) form = Form::File;
  else if (mode & kEncModeBinSS) form = Form::BinSS;
  else form = (mode & kEncModeMsgAsynch) ? Form::TextAsync : Form::Text;

  const QVCipherSpec* spec = &s->specEnc;
  // Declared at function level because spec points into it until the encoder has run.
  std::optional<DerivedKeys> derived;
  if (form == Form::BinAsync || form == Form::TextAsync) {
    derived.emplace(s->specEnc);
    if (!derived->ok()) return Fail(s, kErrMemory);
    spec = derived->spec();
  }
  const bool binary = form != Form::Text && form != Form::TextAsync;
  input = binary ? BinInput(s, &length) : TextInput(s, &length);
  char* cipher = nullptr;
  int cipherLength = 0;
  int rc = 0;
  if (input) {
    if (form == Form::File) {
      unsigned char* raw = nullptr;
      rc = ZRQV_Encrypt_NoMacNoEncoding(spec, &raw, &cipherLength, input, length);
      cipher = reinterpret_cast<char*>(raw);
    } else if (form == Form::BinSS) {
      // This form encrypts with the session's specDec, not with the spec chosen above.
      rc = ZRQV_Encrypt_Base64_2(&s->specDec, &cipher, &cipherLength, input, length);
    } else {
      rc = ZRQV_Encrypt_Base64(spec, &cipher, &cipherLength, input, length);
    }
  }
  if (rc != 0) {
    KTO_free(cipher);
    if (form == Form::Text || form == Form::TextAsync) Replace(s->lpCipher, static_cast<char*>(nullptr));
    else Replace(s->lpCipherData, static_cast<unsigned char*>(nullptr));
    return Fail(s, kErrEncoder);
  }
  if (!input) cipherLength = 0;
  s->nCipherData = cipherLength;
  // The File and Text cases release this buffer to the session; the others copy from it into a new
  // layout and let it be freed on return.
  Owned held{cipher};

  switch (form) {
    case Form::File:
      Replace(s->lpCipherData, reinterpret_cast<unsigned char*>(held.Release()));
      return 1;
    case Form::Text:
      Replace(s->lpCipher, held.Release());
      return 1;
    case Form::Bin:
    case Form::BinSS: {
      std::string text;
      if (reset) {
        text = TrimmedSid(s);
        if (input) text += ";";
      }
      if (input) text.append(cipher, static_cast<size_t>(cipherLength));
      char* out = Layout(static_cast<size_t>(cipherLength) + kRoom, text);
      if (!out) return Fail(s, kErrMemory);
      Replace(s->lpCipherData, reinterpret_cast<unsigned char*>(out));
      // With the session id in front, the count covers the whole zero-padded block: 24 cipher
      // characters give 152. Without it the count stays at the bare 24.
      if (reset) s->nCipherData = cipherLength + static_cast<int>(kRoom);
      return 1;
    }
    case Form::BinAsync:
    case Form::TextAsync: {
      std::string text;
      if (reset) text = TrimmedSid(s);
      if (input) {
        if (reset) text += ";";
        text.append(cipher, static_cast<size_t>(cipherLength));
        // Built from the session's own spec, so it carries the same sequence number that was XORed
        // into the derived key.
        text += ";" + AsyncSuffix(s->specEnc);
      }
      const size_t room = input ? kRoomAsync : kRoomAsyncNoInput;
      char* out = Layout(static_cast<size_t>(cipherLength) + room, text);
      if (!out) return Fail(s, kErrMemory);
      Replace(s->lpCipherData, reinterpret_cast<unsigned char*>(out));
      // Asynchronous text is handed out in lpCipherData, so an earlier result in lpCipher is
      // dropped.
      if (form == Form::TextAsync) Replace(s->lpCipher, static_cast<char*>(nullptr));
      s->nCipherData = cipherLength + static_cast<int>(room);
      return 1;
    }
  }
  return 0;
}

}  // namespace

void AppenUSBTokenSerial(const char* method, int availableStorage, int location, char** plain) {
  // The method is compared exactly, so "get" adds nothing; the storage bit and the location must
  // both match too.
  if (!method || strcmp(method, "GET") != 0 || !(availableStorage & kStorageKB) || location != kLocationKB || !plain)
    return;
  char serial[kSerialBuffer] = {};
  int code = 0;
  char text[1024] = {};
  if (ZRQV_ReadSerialFromUSBToken(serial, sizeof serial, kLocationKB, &code, text) != 0) return;
  std::string_view sv = plat::FieldText(serial);
  std::string_view old = *plain ? std::string_view(*plain) : std::string_view();
  // With "a=1" and serial "1234" the result is "a=1&usb_serial_kb=1234", 22 characters in a block
  // of 23 bytes. With null or empty text the "&" is left out.
  std::string add = std::string(old.empty() ? "" : "&") + "usb_serial_kb=";
  add.append(sv);
  // Sized to what it holds: a serial of any length fits.
  char* next = static_cast<char*>(KTO_calloc(1, old.size() + add.size() + 1));
  // The old text is released only after the new block exists, so a failed allocation leaves *plain
  // intact.
  if (!next) return;
  if (!old.empty()) memcpy(next, old.data(), old.size());
  memcpy(next + old.size(), add.data(), add.size());
  if (*plain) {
    // Wiped before it is freed, so the plain text does not linger in released memory. Since old
    // views this buffer, its bytes must have been copied by now.
    plat::Wipe(*plain, old.size());
    KTO_free(*plain);
  }
  *plain = next;
}

// The session passed in must stay alive until the result message is posted.
DWORD ssl_proc(void* param) {
  auto* s = static_cast<QVSession*>(param);
  const DWORD self = GetCurrentThreadId();
  int ok = plat::Guarded(0, [&] {
    if (!Prepare(s, KeyVariant::Threaded)) return 0;
    return EncryptThreaded(s);
  });
  // Posted outside the guarded part, so failure is reported as well as success. Nothing touches
  // the session after this, because the receiver may act on the message at once.
  PostThreadMessageA(s->tID, ok ? SuccessMessage(s) : FailureMessage(s), 0, static_cast<LPARAM>(self));
  if (ok) TheVKLog().Write("<ssl_proc> end");
  return ok ? 1 : 0;
}

// Posts no message: the caller learns the outcome from the return value alone.
int ssl_proc_nonthread(QVSession* s) {
  return plat::Guarded(0, [&] {
    if (!Prepare(s, KeyVariant::NonThreaded)) return 0;
    if (!EncryptNonThreaded(s)) return 0;
    TheVKLog().Write("<ssl_proc> end");
    return 1;
  });
}

}  // namespace qvcs
