// The forwarders: each packs its caller's arguments, calls the broker's method
// of the same name and hands back the method's result and, where the method has
// one, its error text (cut to the caller's 1,024-byte buffer).
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <qvUACWrapper_QM.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bridge_internal.h"
#include "bridge_records.h"
#include "neighbours.h"

#if __has_include(<tarvok/common.h>)
#include <tarvok/common.h>
#endif

namespace qvuac {
namespace {

// KTO_BIN as the toolkit lays it out: a 32-bit length, then the bytes.
struct BinView {
  uint32_t length;
  unsigned char* data;
};
#if __has_include(<tarvok/common.h>)
// Where the toolkit header is present, the build stops if BinView and KTO_BIN differ in size or in
// the offset of data. View() reads one type through the other, so a mismatch would make it take
// the length or the pointer from the wrong bytes.
static_assert(sizeof(BinView) == sizeof(::KTO_BIN) && offsetof(BinView, data) == offsetof(::KTO_BIN, data));
#endif
// Only the pointer's type changes, so the result refers to the caller's own structure and a null
// stays null. FromBin tests for null before it reads any field.
const BinView* View(const KTO_BIN* b) { return reinterpret_cast<const BinView*>(b); }

// The size CopyText and CallWithCode assume for an output buffer. No forwarder takes a buffer
// length, so callers must supply at least this many bytes wherever they pass a text buffer.
constexpr size_t kTextBuffer = 1024;
// Records and key ids travel as raw memory of these fixed sizes. The pointers given for them must
// have that many readable bytes, and both processes must agree on the record layouts.
constexpr size_t kCertRecord = sizeof(KeyDBCertRecord), kKeyRecord = sizeof(KeyDBKeyRecord), kKeyId = 16;

// A byte block as a VARIANT holding a one-dimensional byte array with a copy
// of the bytes; a null pointer goes as an empty VARIANT.
class Bytes {
 public:
  // The 64-bit length takes both the signed int lengths of the exports and the unsigned 32-bit
  // length of a KTO_BIN: 3,000,000,000 stays positive here, while a negative int stays negative
  // and is refused.
  Bytes(const void* p, long long n) {
    // This comes before any early return, because the destructor clears v_ on every path,
    // including the failed ones.
    VariantInit(&v_);
    if (n < 0) {
      ok_ = false;
      return;
    }
    // A null pointer leaves ok() true whatever the non-negative length says: null with length 20
    // is sent as an empty VARIANT. Forwarders that require the data must test the pointer
    // themselves.
    if (!p) return;
    // A length of 0 still creates an array, with no elements. The broker can therefore tell
    // present but empty data from a null pointer, which arrives as an empty VARIANT.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, ULONG(n));
    if (!sa) {
      ok_ = false;
      return;
    }
    if (n) std::memcpy(sa->pvData, p, size_t(n));
    // The type is set only once the array exists. From here VariantClear in the destructor owns
    // the array and destroys it.
    v_.vt = VT_ARRAY | VT_UI1;
    v_.parray = sa;
  }
  ~Bytes() { VariantClear(&v_); }
  // Two copies would hold the same array and destroy it twice. The From functions can still return
  // Bytes by value because they return temporaries, which are built directly in the caller's
  // variable.
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  // A shallow copy: the array still belongs to this object. Receivers must not clear it, and the
  // Bytes object must outlive the broker call that uses it.
  VARIANT get() const { return v_; }
  bool ok() const { return ok_; }

 private:
  VARIANT v_;
  bool ok_ = true;
};

// A KTO_BIN as its bytes; one claiming bytes it does not hold cannot be sent.
Bytes FromBin(const KTO_BIN* b) {
  if (!b) return Bytes(nullptr, 0);
  // The length of -1 is a deliberate way to make ok() false. With no data pointer, a length of 12
  // fails here, while a length of 0 becomes an array without elements.
  if (!View(b)->data) return View(b)->length ? Bytes(nullptr, -1) : Bytes("", 0);
  return Bytes(View(b)->data, View(b)->length);
}
// The terminating zero is not sent: "abc" becomes three bytes, an empty string an array without
// elements, and null an empty VARIANT. The bytes go as they are, with no character conversion.
Bytes FromText(const char* s) { return Bytes(s, s ? (long long)std::strlen(s) : 0); }
Bytes FromWide(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  // Code units as two little-endian bytes each.
  std::string le(n * 2, '\0');
  // The unit 0xAC00 becomes the bytes 00 AC. Splitting by shift and mask fixes the order in the
  // block, and the terminator is left out, so the broker has to take the length from the array.
  for (size_t i = 0; i < n; ++i) {
    le[2 * i] = char(s[i] & 0xFF);
    le[2 * i + 1] = char(s[i] >> 8);
  }
  // le.data() is not null even for an empty string, so the test has to be on s. That keeps an
  // empty string and a null pointer apart on the broker's side.
  return s ? Bytes(le.data(), (long long)le.size()) : Bytes(nullptr, 0);
}

// The caller's error-code variable as a number: the broker cannot write through it.
LONG AddressNumber(const int* p) { return LONG(uint32_t(uintptr_t(p))); }

// The caller's key-database folder as its certificate manager holds it: the
// broker works on the files the same call in this process would.
class Folder : public Bstr {
 public:
  // The directory is looked up afresh for each Folder, so each call carries the value current at
  // that moment. Callers check ok() as for any other Bstr before using it.
  Folder() : Bstr(neighbours::KeyDbDirectory().c_str()) {}
};

// An ANSI conversion of text into a caller's buffer of kTextBuffer bytes.
void CopyText(BSTR text, char* out) {
  // The length comes from the BSTR's own count and not from a terminator, and a null BSTR counts
  // as 0. A null out means the caller does not want the text.
  if (out) plat::FillField({out, kTextBuffer}, plat::Utf16ToAnsi(std::u16string_view(text, SysStringLen(text))));
}

// Failure hands the text back only when the result is not 0. Any hands it back for a 0 result too,
// for operations whose text matters on success as well.
enum class TextBack { Failure, Any };

// Runs one broker call that answers with an error text and a result: the
// forwarder's result is the broker's (-1 when the call itself failed), and the
// text goes to the caller's buffer when the rule asks for it.
template <class Call>
int CallWithText(char* errText, TextBack rule, Call&& call) {
  // The caller's error-code variable is not a parameter here, so forwarders built on this helper
  // leave it untouched in this process. The call runs before this function returns, which is why
  // the lambdas may capture the forwarder's locals by reference.
  BSTR err = nullptr;
  // Starting at -1 makes a call that succeeds without filling in its result read as a failure.
  LONG r = -1;
  // Holds a reference and not a copy, because err is still null here and the broker fills it
  // later. The string is then freed on every exit, even if the text conversion throws; freeing a
  // null BSTR does nothing.
  struct FreeText {
    BSTR& s;
    ~FreeText() { SysFreeString(s); }
  } free_text{err};
  HRESULT hr = call(&err, &r);
  // A failed HRESULT hides everything else: even if a text came back, it is not copied and the
  // caller's buffer keeps its contents.
  if (FAILED(hr)) return -1;
  // With result 0 and the rule Failure, the caller's buffer is not touched, so it may still hold
  // whatever was there before the call.
  if (err && (rule == TextBack::Any || r != 0)) CopyText(err, errText);
  return r;
}

// Runs one elevated certificate operation: the broker answers the run's code
// on a line before its message, since a code cannot be written across
// processes through the caller's address. The code reaches the caller on
// failure only; the message always (the validity text of a success).
template <class Call>
int CallWithCode(int* errCode, char* errText, Call&& call) {
  // For example, the answer "-12\nRefused" with result -1 has its line end at index 3. The number
  // parses up to exactly that point, *errCode becomes -12 and the caller's buffer receives
  // "Refused".
  BSTR err = nullptr;
  LONG r = -1;
  struct FreeText {
    BSTR& s;
    ~FreeText() { SysFreeString(s); }
  } free_text{err};
  if (FAILED(call(&err, &r))) return -1;
  if (err) {
    std::string text = plat::Utf16ToAnsi(std::u16string_view(err, SysStringLen(err)));
    // Without a line end there is no code to take: end stays null, the whole text is the message
    // and *errCode is left alone.
    const size_t eol = text.find('\n');
    char* end = nullptr;
    const long code = eol == std::string::npos ? 0 : std::strtol(text.c_str(), &end, 10);
    // The first line counts as a code only if the number fills it completely. "5 files\nx" and
    // "5\r\nx" stop short of the line end and are passed on whole. The eol > 0 test rejects an
    // empty first line, where strtol can stop at index 0 without having read a number.
    if (eol != std::string::npos && end == text.c_str() + eol && eol > 0) {
      // On a 0 result the code is dropped, but its line is still erased below, so the caller never
      // sees the number inside a success message.
      if (errCode && r != 0) *errCode = int(code);
      text.erase(0, eol + 1);
    }
    if (errText) plat::FillField({errText, kTextBuffer}, text);
  }
  return int(r);
}

// Refuses null, any separator or colon, and names made up only of dots and spaces. "..", ". ." and
// a lone space fail, while "ca.1" and "a..b" pass. Spaces count with dots because Windows path
// handling drops both from the end of a name.
bool SafeComponent(const char* s) {
  if (!s) return false;
  std::string_view v(s);
  bool only_dots = !v.empty();
  for (char c : v) {
    if (c == '\\' || c == '/' || c == ':') return false;
    if (c != '.' && c != ' ') only_dots = false;
  }
  return !only_dots;
}

// Stores 0x01020304 as the bytes 04 03 02 01 whatever the host's byte order. The copy by memcpy
// works for any four-byte field type and needs no alignment, and the assertion stops the build for
// a field of another size.
template <class Field>
void PutLE(Field& field, uint32_t v) {
  static_assert(sizeof(Field) == 4);
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::memcpy(&field, b, 4);
}

}  // namespace
}  // namespace qvuac

using namespace qvuac;

// Declares uac in the calling function and returns -1 from it when there is no broker. It expands
// to several statements, so it must stand on its own at function level and not as the body of an
// unbraced if. The caller's semicolon ends the return.
#define NEED_BROKER()      \
  IUAC* uac = Broker();    \
  if (!uac) return -1

// The unnamed wide-character argument is accepted but not sent. The rule Any means the buffer can
// receive text on success too, so a filled buffer alone is no sign of failure; callers must look
// at the result.
QVUAC_API int ZRQV_PutCertKeyToHard4Vista(const char* subject, const WCHAR*, const unsigned char* signCert,
                                          int signCertLen, const unsigned char* signKey, int signKeyLen,
                                          const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                                          int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int certType,
                                          const char* profileDir, const char* unused, int overwrite, int* errCode,
                                          char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr s(subject), prof(profileDir), un(unused);
    Bytes b1(signCert, signCertLen), b2(signKey, signKeyLen), b3(kmCert, kmCertLen), b4(kmKey, kmKeyLen),
        b5(caPubs, caPubsLen);
    // Every conversion is checked before the broker is called. One negative length among the five
    // blocks, for instance, stops the operation here with -1, so the broker is not called with an
    // incomplete set.
    if (!s.ok() || !prof.ok() || !un.ok() || !b1.ok() || !b2.ok() || !b3.ok() || !b4.ok() || !b5.ok()) return -1;
    return CallWithText(errText, TextBack::Any, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_PutCertKeyToHard(s.get(), b1.get(), b2.get(), b3.get(), b4.get(), b5.get(), certType, prof.get(),
                                        un.get(), overwrite, err, AddressNumber(errCode), r);
    });
  });
}

// Unlike ZRQV_PutCertKeyToHard4Vista, this returns text only for a nonzero result. The unnamed int
// is ignored and the broker receives a fixed 1 in its place.
QVUAC_API int ZRQV_PutCertKeyToHard_PRI4Vista(const char* subject, const unsigned char* signCert, int signCertLen,
                                              const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                              int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                              const unsigned char* caPubs, int caPubsLen, int, int* errCode,
                                              char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr s(subject);
    Bytes b1(signCert, signCertLen), b2(signKey, signKeyLen), b3(kmCert, kmCertLen), b4(kmKey, kmKeyLen),
        b5(caPubs, caPubsLen);
    if (!s.ok() || !b1.ok() || !b2.ok() || !b3.ok() || !b4.ok() || !b5.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_PutCertKeyToHard_PRI(s.get(), b1.get(), b2.get(), b3.get(), b4.get(), b5.get(), 1, err,
                                            AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV_DeleteCertKeyFromHard4Vista(const char* subject, const WCHAR* wsubject, const char* profileDir,
                                               int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr s(subject), prof(profileDir);
    // The wide subject goes as raw code units next to the narrow one, so it reaches the broker
    // without passing through an ANSI code page. A null wide subject is allowed and goes as an
    // empty VARIANT.
    Bytes w = FromWide(wsubject);
    if (!s.ok() || !prof.ok() || !w.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_DeleteCertKeyFromHard(s.get(), w.get(), prof.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV_DeleteCertKeyFromHard_PRI4Vista(const char* subject, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr s(subject);
    if (!s.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_DeleteCertKeyFromHard_PRI(s.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV30_DeleteCertKeyFromHard4Vista(int dbType, const char* subject, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr s(subject);
    // The folder has to be sent because the broker is another process and could arrive at a
    // different directory on its own. The other ZRQV30 forwarders that take a bank pass it for the
    // same reason.
    Folder dir;
    if (!s.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_DeleteCertKeyFromHard(dbType, s.get(), dir.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int KTO_PutCertificateToStorage4Vista(const char* base, const char* dn, int type, const KTO_BIN* cert) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr b(base), d(dn);
    Bytes c = FromBin(cert);
    if (!b.ok() || !d.ok() || !c.ok()) return -1;
    // This method has no error text, so the call is made directly and not through CallWithText.
    // The start value of -1 again covers a success that leaves the result unset.
    LONG r = -1;
    HRESULT hr = uac->KTO_PutCertificateToStorage(b.get(), d.get(), type, c.get(), &r);
    return SUCCEEDED(hr) ? int(r) : -1;
  });
}

QVUAC_API int KTO_PutCertificateToStorageEx4Vista(const char* base, const char* dn, int type, const char* serial,
                                                  const KTO_BIN* cert) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr b(base), d(dn), s(serial);
    Bytes c = FromBin(cert);
    if (!b.ok() || !d.ok() || !s.ok() || !c.ok()) return -1;
    LONG r = -1;
    HRESULT hr = uac->KTO_PutCertificateToStorageEx(b.get(), d.get(), type, s.get(), c.get(), &r);
    return SUCCEEDED(hr) ? int(r) : -1;
  });
}

// Both text buffers are input and output. They carry the starting values in and may be overwritten
// on return, and CopyText treats each as 1,024 bytes long, so a shorter array is not enough even
// for a short path.
QVUAC_API int Do_GetFilePath4Vista(int language, HWND owner, int kind, int options, char* initialDir,
                                   char* fileName) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    // Starts zeroed because the whole block is sent, including the space behind short texts, which
    // must not carry leftover stack contents.
    FileDialogBlock block{};
    // The order of the four values is part of the block's format. The window handle is narrowed to
    // 32 bits to fit its slot.
    int32_t values[4] = {language, int32_t(owner), kind, options};
    std::memcpy(block.values, values, sizeof values);
    plat::FillField(block.text1, plat::FieldText(initialDir, sizeof block.text1));
    plat::FillField(block.text2, plat::FieldText(fileName, sizeof block.text2));
    Bytes b(&block, sizeof block);
    // The block can be wiped at this point because Bytes has already made its own copy. Wiping
    // before b is built would send zeros.
    plat::Wipe(&block, sizeof block);
    if (!b.ok()) return -1;
    BSTR p1 = nullptr, p2 = nullptr;
    // Starts at 0, unlike most results in these forwarders: a successful call that does not set it
    // returns 0 and not -1.
    LONG r = 0;
    HRESULT hr = uac->Do_GetFilePath(b.get(), &p1, &p2, &r);
    // The texts are used only when the call succeeded, and each is optional: a null one leaves the
    // matching caller buffer unchanged. Both are freed below on either path.
    if (SUCCEEDED(hr)) {
      if (p1) CopyText(p1, initialDir);
      if (p2) CopyText(p2, fileName);
    }
    SysFreeString(p1);
    SysFreeString(p2);
    return SUCCEEDED(hr) ? int(r) : -1;
  });
}

QVUAC_API int KTO_File_Create4Vista(const char* path) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr p(path);
    if (!p.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->KTO_File_Create(p.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int KTO_File_Open4Vista(const char* path, int flags) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr p(path);
    if (!p.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->KTO_File_Open(p.get(), flags, &r)) ? int(r) : -1;
  });
}

QVUAC_API int KTO_File_Write4Vista(int fd, const void* data, int length) {
  NEED_BROKER();
  // Catches a null pointer with a positive length, which Bytes would turn into an empty VARIANT
  // and report as fine. Negative lengths pass this test and are refused by Bytes.
  if (!data && length > 0) return -1;
  return plat::Guarded(-1, [&] {
    // A null pointer with length 0 is a valid empty write. Swapping in "" makes it an array
    // without elements, so the broker still receives a byte array.
    Bytes b(data ? data : "", length);
    if (!b.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->KTO_File_Write(fd, b.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int KTO_File_Read4Vista(int fd, void* buffer, int size) {
  NEED_BROKER();
  // A size of 0 may come with a null buffer, since nothing is copied in that case. A negative size
  // has to stop here because it is later converted to size_t, where it would become a huge limit.
  if (size < 0 || (size > 0 && !buffer)) return -1;
  return plat::Guarded(-1, [&] {
    VARIANT data;
    VariantInit(&data);
    LONG r = -1;
    HRESULT hr = uac->KTO_File_Read(fd, size, &data, &r);
    if (FAILED(hr)) return -1;
    // Counts the bytes received. An answer that is not a byte array leaves it at 0, which the
    // check before the return treats as a short read unless 0 bytes were asked for.
    size_t got = 0;
    if (data.vt == (VT_ARRAY | VT_UI1) && data.parray) {
      // Reads the element count of the first dimension, which is the total for the one-dimensional
      // arrays exchanged here. If 10 bytes were asked for and 16 arrive, 10 are copied.
      got = data.parray->rgsabound[0].cElements;
      if (got > size_t(size)) got = size_t(size);  // never more than asked for
      if (got) std::memcpy(buffer, data.parray->pvData, got);
    }
    // Releases the array, so it must come after the copy out of pvData.
    VariantClear(&data);
    // The broker's result is the caller's: a failed or short read must not pass for data.
    if (r == 0 && got != size_t(size)) return -1;
    // A nonzero result is returned unchanged, with any bytes received already in the buffer. With
    // result 0, receiving 40 of 100 bytes gives -1, although those 40 have been copied by then.
    return int(r);
  });
}

// Does not use NEED_BROKER because a close without a broker reports 0 and not -1. The broker's own
// result is not passed on either: 0 means only that the call went through.
QVUAC_API int KTO_File_Close4Vista(int fd) {
  IUAC* uac = Broker();
  if (!uac) return 0;
  return plat::Guarded(-1, [&] {
    LONG r = -1;
    return SUCCEEDED(uac->KTO_File_Close(fd, &r)) ? 0 : -1;
  });
}

QVUAC_API int KTO_SeekFilePos4Vista(int fd, long offset, int origin) {
  NEED_BROKER();
  // LONG has 32 bits. Where long is wider, an offset such as 5,000,000,000 would be cut to a
  // different position, so it is refused before the call.
  if (offset < INT32_MIN || offset > INT32_MAX) return -1;
  return plat::Guarded(-1, [&] {
    LONG r = -1;
    return SUCCEEDED(uac->KTO_SeekFilePos(fd, LONG(offset), origin, &r)) ? int(r) : -1;
  });
}

QVUAC_API int KTO_File_Delete4Vista(const char* path) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr p(path);
    if (!p.ok()) return -1;
    // Starts at 0, which the two root-CA deletes at the end do not count as success: they accept
    // only values above 0. A result the broker leaves unset therefore does not pass there for a
    // deleted file.
    LONG r = 0;
    return SUCCEEDED(uac->KTO_File_Delete(p.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int KTO_File_Replace4Vista(const char* from, const char* to) {
  NEED_BROKER();
  // Both paths are required, and a missing one is refused before any conversion.
  if (!from || !to) return -1;
  return plat::Guarded(-1, [&] {
    Bstr f(from), t(to);
    if (!f.ok() || !t.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->KTO_File_Replace(f.get(), t.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int ZRQV30_Delete_Cert4Vista(int dbType, const char* nick, int bank, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr n(nick);
    Folder dir;
    if (!n.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_Delete_Cert(dbType, n.get(), bank, dir.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV30_Delete_Key4Vista(const char* nick, int bank, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr n(nick);
    Folder dir;
    if (!n.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_Delete_Key(n.get(), bank, dir.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV_ChangePwd_Hard4Vista(int caType, const char* subjectCn, const char* issuerCn, const char* subjectDn,
                                        const WCHAR* wsubjectDn, const char* certType, const char* oldPwd,
                                        const char* newPwd, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    // The subject DN travels twice, here as converted text and below as raw wide code units. The
    // one-letter names follow the order of the parameters; all six are plain strings, so swapping
    // two of them would compile without complaint.
    Bstr s(subjectCn), i(issuerCn), d(subjectDn), t(certType), o(oldPwd), n(newPwd);
    Bytes w = FromWide(wsubjectDn);
    Folder dir;
    if (!s.ok() || !i.ok() || !d.ok() || !t.ok() || !o.ok() || !n.ok() || !w.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_ChangePwd_Hard(caType, s.get(), i.get(), d.get(), w.get(), t.get(), o.get(), n.get(),
                                      dir.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int KTO_File_WriteBin4Vista(const char* path, const KTO_BIN* data) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr p(path);
    // Null data is not refused here: it reaches the broker as an empty VARIANT. A KTO_BIN with a
    // length but no data pointer does stop the call.
    Bytes b = FromBin(data);
    if (!p.ok() || !b.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->KTO_File_WriteBin(p.get(), b.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int ZRQV30_Write_Cert_Block4Vista(int dbType, const KeyDBCertRecord* certRecord, int bank, int* errCode,
                                            char* errText) {
  NEED_BROKER();
  // Needed because Bytes accepts a null pointer as an empty VARIANT and reports ok, so the later
  // check would not catch a missing record.
  if (!certRecord) return -1;
  return plat::Guarded(-1, [&] {
    Bytes rec(certRecord, kCertRecord);
    Folder dir;
    if (!rec.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_Write_Cert_Block(dbType, rec.get(), bank, dir.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV30_Write_Key_Block4Vista(const KeyDBKeyRecord* keyRecord, int bank, int* errCode, char* errText) {
  NEED_BROKER();
  if (!keyRecord) return -1;
  return plat::Guarded(-1, [&] {
    Bytes rec(keyRecord, kKeyRecord);
    Folder dir;
    if (!rec.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_Write_Key_Block(rec.get(), bank, dir.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV30_Write_Pair_Block4Vista(const KeyDBCertRecord* certRecord, const KeyDBKeyRecord* keyRecord,
                                            int flags, int bank, int* errCode, char* errText) {
  NEED_BROKER();
  // Only the key record is mandatory. A null certificate record is allowed and goes through ok()
  // without trouble, so this test must not be extended to it.
  if (!keyRecord) return -1;
  return plat::Guarded(-1, [&] {
    // No certificate record goes as an empty VARIANT.
    Bytes cert(certRecord, certRecord ? kCertRecord : 0), key(keyRecord, kKeyRecord);
    Folder dir;
    if (!cert.ok() || !key.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_Write_Pair_Block(cert.get(), key.get(), flags, bank, dir.get(), err, AddressNumber(errCode),
                                          r);
    });
  });
}

QVUAC_API int KTO_DeleteCertificateFromStorageEx4Vista(const char* base, int type, const char* dn,
                                                       const char* serial) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr b(base), d(dn), s(serial);
    if (!b.ok() || !d.ok() || !s.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->KTO_DeleteCertificateFromStorageEx(b.get(), type, d.get(), s.get(), &r)) ? int(r) : -1;
  });
}

// Two arguments are accepted but not used: the wide-character one and the unnamed int, for which
// the broker always receives 1. certType is passed on as given.
QVUAC_API int ZRQV_PutCertKeyToFile_Drv4Vista(const char* drive, const char* subject, const WCHAR*,
                                              const unsigned char* signCert, int signCertLen,
                                              const unsigned char* signKey, int signKeyLen,
                                              const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                                              int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int certType,
                                              int, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr dr(drive), s(subject);
    Bytes b1(signCert, signCertLen), b2(signKey, signKeyLen), b3(kmCert, kmCertLen), b4(kmKey, kmKeyLen),
        b5(caPubs, caPubsLen);
    if (!dr.ok() || !s.ok() || !b1.ok() || !b2.ok() || !b3.ok() || !b4.ok() || !b5.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_PutCertKeyToFile_Drv(dr.get(), s.get(), b1.get(), b2.get(), b3.get(), b4.get(), b5.get(),
                                            certType, 1, err, AddressNumber(errCode), r);
    });
  });
}

// Takes no certType, and the unnamed int is ignored: the broker receives a fixed 1 for it.
QVUAC_API int ZRQV_PutCertKeyToFile_PRI_Drv4Vista(const char* drive, const char* subject,
                                                  const unsigned char* signCert, int signCertLen,
                                                  const unsigned char* signKey, int signKeyLen,
                                                  const unsigned char* kmCert, int kmCertLen,
                                                  const unsigned char* kmKey, int kmKeyLen,
                                                  const unsigned char* caPubs, int caPubsLen, int, int* errCode,
                                                  char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr dr(drive), s(subject);
    Bytes b1(signCert, signCertLen), b2(signKey, signKeyLen), b3(kmCert, kmCertLen), b4(kmKey, kmKeyLen),
        b5(caPubs, caPubsLen);
    if (!dr.ok() || !s.ok() || !b1.ok() || !b2.ok() || !b3.ok() || !b4.ok() || !b5.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_PutCertKeyToFile_PRI_Drv(dr.get(), s.get(), b1.get(), b2.get(), b3.get(), b4.get(), b5.get(), 1,
                                                err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV_DeleteCertKeyFromFile_Drv4Vista(const char* drive, const char* subject, const WCHAR*,
                                                   int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr dr(drive), s(subject);
    if (!dr.ok() || !s.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_DeleteCertKeyFromFile_Drv(dr.get(), s.get(), err, AddressNumber(errCode), r);
    });
  });
}

// The folder here is the caller's own text and not the key-database Folder that
// ZRQV30_DeleteCertKeyFromHard4Vista sends.
QVUAC_API int ZRQV30_DeleteCertKeyFromFile4Vista(const char* drive, const char* folder, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr dr(drive), f(folder);
    if (!dr.ok() || !f.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_DeleteCertKeyFromFile(dr.get(), f.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista(const char* drive, const char* subject, int* errCode,
                                                       char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr dr(drive), s(subject);
    if (!dr.ok() || !s.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      return uac->ZRQV_DeleteCertKeyFromFile_PRI_Drv(dr.get(), s.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV_ChangePwd_File_Drv_ZRCA4Vista(const char* path, const KeyDBCertRecord* certRecord,
                                                 const KeyDBKeyRecord* keyRecord) {
  NEED_BROKER();
  // Both records are required, unlike in ZRQV30_Write_Pair_Block4Vista, where the certificate may
  // be missing.
  if (!certRecord || !keyRecord) return -1;
  return plat::Guarded(-1, [&] {
    Bstr p(path);
    Bytes c(certRecord, kCertRecord), k(keyRecord, kKeyRecord);
    if (!p.ok() || !c.ok() || !k.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->ZRQV_ChangePwd_File_Drv_ZRCA(p.get(), c.get(), k.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int RequestCertificateForUAC4Vista(HWND parent, const char* providers2, const char* providers1,
                                             int mediumBits, int port, const char* caAddress, const char* refNum,
                                             const char* authCode, int caType, int arg10, const char* arg11,
                                             const char* caServerDn, int medium, const char* profileDir, int copyFlag,
                                             int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    RequestRecord rec;
    // Clears padding and unset fields too, since the record is sent byte for byte. It must come
    // before the fields are filled.
    std::memset(&rec, 0, sizeof rec);
    PutLE(rec.hParentWnd, parent);
    // The parameters arrive with providers2 ahead of providers1. Both have the same type, so a
    // mix-up between these two lines would not be noticed by the compiler.
    plat::FillField(rec.szProviders2, plat::FieldText(providers2, sizeof rec.szProviders2));
    plat::FillField(rec.szProviders1, plat::FieldText(providers1, sizeof rec.szProviders1));
    PutLE(rec.nAvailableStorage, uint32_t(mediumBits));
    // Takes its copy of the record here, so every field has to be set above this line; later
    // changes to rec would not be sent.
    Bytes r1(&rec, sizeof rec);
    Bstr ca(caAddress), ref(refNum), auth(authCode), a11(arg11), dn(caServerDn), prof(profileDir);
    if (!r1.ok() || !ca.ok() || !ref.ok() || !auth.ok() || !a11.ok() || !dn.ok() || !prof.ok()) return -1;
    // Goes through CallWithCode, so *errCode is set when the operation fails with a code line, and
    // the message is copied on success as well.
    return CallWithCode(errCode, errText, [&](BSTR* err, LONG* r) {
      return uac->RequestCertificate(r1.get(), port, ca.get(), ref.get(), auth.get(), caType, arg10, a11.get(),
                                     dn.get(), medium, prof.get(), copyFlag, err, AddressNumber(errCode), r);
    });
  });
}

// Fills the same record as RequestCertificateForUAC4Vista but with other fields: the provider
// texts stay zero, and medium travels inside the record as nCertLoc and not as a separate
// argument.
QVUAC_API int RecoverCertificateForUAC4Vista(HWND parent, int medium, int mediumBits, const char* banner, int port,
                                             const char* caAddress, const char* refNum, const char* authCode,
                                             int caType, int reserved, int limit, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    RequestRecord rec;
    std::memset(&rec, 0, sizeof rec);
    PutLE(rec.hParentWnd, parent);
    PutLE(rec.nAvailableStorage, uint32_t(mediumBits));
    PutLE(rec.nCertLoc, uint32_t(medium));
    Bytes r1(&rec, sizeof rec);
    Bstr b(banner), ca(caAddress), ref(refNum), auth(authCode);
    if (!r1.ok() || !b.ok() || !ca.ok() || !ref.ok() || !auth.ok()) return -1;
    return CallWithCode(errCode, errText, [&](BSTR* err, LONG* r) {
      return uac->RecoverCertificate(r1.get(), b.get(), port, ca.get(), ref.get(), auth.get(), caType, reserved, limit,
                                     err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV30_PutCertKeyToFile4Vista2(const char* drive, const KTO_BIN* cert, const KTO_BIN* key,
                                             const char* password, int, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr dr(drive), pw(password);
    Bytes c = FromBin(cert), k = FromBin(key);
    if (!dr.ok() || !pw.ok() || !c.ok() || !k.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      // This method takes the error-code number before the error text, the reverse of most others
      // here. The unnamed int is ignored and a fixed 0 is sent for it.
      return uac->ZRQV30_PutCertKeyToFile2(dr.get(), c.get(), k.get(), pw.get(), 0, AddressNumber(errCode), err, r);
    });
  });
}

QVUAC_API int ZRQV30_PutCertKeyToHard4Vista(const KTO_BIN* cert, const KTO_BIN* key, const char* password, int,
                                            int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr pw(password);
    Bytes c = FromBin(cert), k = FromBin(key);
    Folder dir;
    if (!pw.ok() || !c.ok() || !k.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Failure, [&](BSTR* err, LONG* r) {
      // The same argument order as ZRQV30_PutCertKeyToFile2, with the error-code number ahead of
      // the text. The folder follows the fixed 0 that stands in for the ignored int.
      return uac->ZRQV30_PutCertKeyToHard(c.get(), k.get(), pw.get(), 0, dir.get(), AddressNumber(errCode), err, r);
    });
  });
}

QVUAC_API int CreateWebPopup4Vista(const char* data) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr d(data);
    if (!d.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->CreateWebPopup(d.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int ZRQV30_Write_Key4Vista(const unsigned char* keyId, const char* pemKey, const char* nick, int bank,
                                     int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    // The key id is a 16-byte digest that may hold zero bytes: it goes whole.
    Bytes id(keyId, kKeyId);
    // The PEM text goes as its exact bytes, while the nickname goes as a converted string. keyId,
    // if not null, must point to 16 readable bytes, whatever their values.
    Bytes pem = FromText(pemKey);
    Bstr n(nick);
    Folder dir;
    if (!id.ok() || !pem.ok() || !n.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Any, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_Write_Key(id.get(), pem.get(), n.get(), bank, dir.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV30_Write_Cert4Vista(int dbType, const char* nick, const char* pemCert, int overwrite,
                                      const char* password, int bank, int* errCode, char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr n(nick), pw(password);
    Bytes pem = FromText(pemCert);
    Folder dir;
    if (!n.ok() || !pw.ok() || !pem.ok() || !dir.ok()) return -1;
    // With the rule Any, text the broker returns for a successful write also reaches the caller,
    // as in ZRQV30_Write_Key4Vista and ZRQV30_Link_Key_Cert4Vista.
    return CallWithText(errText, TextBack::Any, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_Write_Cert(dbType, n.get(), pem.get(), overwrite, pw.get(), bank, dir.get(), err,
                                    AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int ZRQV30_Link_Key_Cert4Vista(const unsigned char* keyId, const char* nick, int bank, int* errCode,
                                         char* errText) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bytes id(keyId, kKeyId);
    Bstr n(nick);
    Folder dir;
    if (!id.ok() || !n.ok() || !dir.ok()) return -1;
    return CallWithText(errText, TextBack::Any, [&](BSTR* err, LONG* r) {
      return uac->ZRQV30_Link_Key_Cert(id.get(), n.get(), bank, dir.get(), err, AddressNumber(errCode), r);
    });
  });
}

QVUAC_API int UnzipFile4Vista(const char* zip, const char* dir, int reserved) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr z(zip), d(dir);
    if (!z.ok() || !d.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->UnzipFile(z.get(), d.get(), reserved, &r)) ? int(r) : -1;
  });
}

QVUAC_API int CheckDownloadedFile(const char* file, const char* other) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr f(file), o(other);
    if (!f.ok() || !o.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->CheckDownloadedFile(f.get(), o.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int ZRQV_Store_AddObject4Vista(const char* storageRoot, const char* npkiRoot, int objectType,
                                         const char* name, const KTO_BIN* object, const char* serial) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr s(storageRoot), n(npkiRoot), nm(name), se(serial);
    // A null object goes as an empty VARIANT and is left for the broker to judge. One that claims
    // a length without data is refused here.
    Bytes o = FromBin(object);
    if (!s.ok() || !n.ok() || !nm.ok() || !se.ok() || !o.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->ZRQV_Store_AddObject(s.get(), n.get(), objectType, nm.get(), o.get(), se.get(), &r)) ? int(r)
                                                                                                             : -1;
  });
}

QVUAC_API int SetMPhoneDataExForUAC4Vista(const char* text, int flags) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr t(text);
    if (!t.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->SetMPhoneDataEx(t.get(), flags, &r)) ? int(r) : -1;
  });
}

QVUAC_API int KTO_Directory_Create4Vista(const char* path) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr p(path);
    if (!p.ok()) return -1;
    LONG r = -1;
    return SUCCEEDED(uac->KTO_Directory_Create(p.get(), &r)) ? int(r) : -1;
  });
}

QVUAC_API int SetVKeyOptForUAC(const char* option) {
  NEED_BROKER();
  return plat::Guarded(-1, [&] {
    Bstr o(option);
    if (!o.ok()) return -1;
    // The broker's method gives back no result value, so 0 here says only that the call itself
    // succeeded.
    return SUCCEEDED(uac->SetVKeyOpt(o.get())) ? 0 : -1;
  });
}

// The two root-CA deletes build their path from caller texts: a component that
// could leave the store (a separator, a drive, "." or "..") is refused.
QVUAC_API int KTO_DeleteCertificateFromStorage_forRootCA4Vista(const char* base, const char* dir, const char* name,
                                                               int serial) {
  if (!Broker()) return -1;
  // base is a full path and has to contain separators, so it is tested only for null. serial is an
  // int and can print nothing but digits and a minus sign, so it needs no check.
  if (!base || !SafeComponent(dir) || !SafeComponent(name)) return -1;
  char path[1024] = {};
  // With base "C:\store", dir "ROOT", name "CA" and serial 7 the path is C:\store\ROOT\CA_7.der.
  int n = std::snprintf(path, sizeof path, "%s\\%s\\%s_%d.der", base, dir, name, serial);
  // snprintf returns the length the full path would need, so 1,024 or more means it was cut; 1,023
  // characters is the longest that fits. A cut path could name a different file, so nothing is
  // deleted.
  if (n < 0 || size_t(n) >= sizeof path) return -1;
  // Turns the delete's answer into this function's convention: a positive value becomes 0, and
  // both 0 and -1 become -1.
  return KTO_File_Delete4Vista(path) > 0 ? 0 : -1;
}

QVUAC_API int KTO_DeleteCertificateFromStorage_forGPKIRootCA4Vista(const char* base, const char* dir,
                                                                   const char* sub, const char* serial) {
  if (!Broker()) return -1;
  // Here serial is text and ends up in the file name, so it has to pass the same check as the
  // folder names.
  if (!base || !SafeComponent(dir) || !SafeComponent(sub) || !serial || !SafeComponent(serial)) return -1;
  char path[1024] = {};
  // One folder level deeper than the other root-CA delete, with a fixed prefix: serial "12" gives
  // a file named cert_12.der inside sub.
  int n = std::snprintf(path, sizeof path, "%s\\%s\\%s\\cert_%s.der", base, dir, sub, serial);
  if (n < 0 || size_t(n) >= sizeof path) return -1;
  return KTO_File_Delete4Vista(path) > 0 ? 0 : -1;
}
