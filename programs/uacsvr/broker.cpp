// The elevated broker (IUAC): file operations on behalf of a caller below high
// integrity, confined to the product folders and stores (paths.h, confined.h). Operations whose own
// functions live in libraries not built yet answer failure (see README.md).
#include <plat/text.h>

#include "broker.h"
#include "neighbours.h"

#include <errno.h>
#include <unistd.h>

#include <plat/module.h>
#include <plat/secure.h>
#include <plat/trace.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <span>
#include <string>

#include "arguments.h"
#include "confined.h"
#include "csp_server.h"
#include "paths.h"
#include "popup_method.h"

#include "zip_methods.h"

#if UAC_HAVE_PKI_CORE
#include <OskelPKIX_QM.h>
#include <plat/bytes.h>

#include <algorithm>

#include "store_methods.h"
#endif
#if UAC_HAVE_CERTMNG
#include <NimbraCertMng_QM.h>

#include <initializer_list>

#include "front_methods.h"
#include "private_store_methods.h"
#include "keydb_methods.h"
#include "request_method.h"
#endif

namespace uac {
namespace {

// Runtime-library open flags, as the file layer's callers pass them.
constexpr LONG kOWrOnly = 0x1, kORdWr = 0x2, kOAppend = 0x8, kOCreat = 0x100, kOTrunc = 0x200, kOExcl = 0x400;
constexpr LONG kReadNothing = 8030;  // nothing read (end of file, or size 0)
// The largest read in one call, 16777216 bytes; a larger size is refused, not cut down to this.
constexpr size_t kMaxRead = 16u << 20;
// Exact lengths in bytes: a record that is shorter or longer is refused.
constexpr size_t kCertRecord = 5250, kKeyRecord = 2217;

// A password from the caller, in a wiping buffer; null when none was passed.
class Secret {
 public:
  // given_ keeps a null BSTR apart from an empty one: null makes get() return nullptr, while an
  // empty password gives a pointer to an empty string. The ordinary string made by Ansi is wiped
  // once its characters are in text_, because std::string frees its memory without clearing it.
  explicit Secret(BSTR s) : given_(s != nullptr) {
    if (!s) return;
    std::string a = Ansi(s);
    text_.assign(a.begin(), a.end());
    plat::Wipe(a.data(), a.size());
  }
  // The pointer leads into text_, so the Secret must outlive the call that uses it. The methods
  // below hold it as a local until their library call has returned.
  const char* get() const { return given_ ? text_.c_str() : nullptr; }

 private:
  bool given_;
  plat::SecureString text_;
};

// The length is passed explicitly, so zero characters inside the text survive, and empty text
// becomes an empty BSTR rather than a null one. Each call allocates a new BSTR, which passes to
// the caller through an out argument.
BSTR MakeBstr(std::string_view ansi) {
  std::u16string w = plat::AnsiToUtf16(ansi);
  return SysAllocStringLen(w.data(), UINT(w.size()));
}

constexpr char kNotAvailable[] = "This operation is not available in the elevated broker.";

// Methods turn their arguments into C++ values with Ansi, Bytes and WideText, then hand them to
// the confined file layer, the store front-ends or a library. The outcome normally travels in the
// result argument while the HRESULT stays S_OK, so S_OK alone does not mean success. The build
// switches choose between a working body and a stub of the same signature. File handles belong to
// the one object that opened them, as files_ and next_fd_ are its members.
class Broker final : public plat::com::DispatchObject<IUAC> {
 public:
  Broker() : DispatchObject(IID_IUAC) {}

  // ---- Files ----
  // The runtime library's conventions, on descriptors of the broker's own that
  // exist only for files opened inside the confined folders.
  HRESULT KTO_File_Create(BSTR path, LONG* result) override {
    // Asks for a write-only file, made if absent and emptied if present. A refused path or a
    // failed open shows only as -1 in result.
    OpenMode m;
    m.read = false;
    m.write = m.create = m.truncate = true;
    *result = Open(Ansi(path), m, false);
    return S_OK;
  }
  HRESULT KTO_File_Open(BSTR path, LONG flags, LONG* result) override {
    OpenMode m;
    // Reading alone is the absence of both write flags, not a bit of its own. Flags of 0 give read
    // only, 0x101 (kOWrOnly with kOCreat) gives write and create without read, and 0x102 (kORdWr
    // with kOCreat) gives read, write and create. If both write bits are set, kORdWr wins and the
    // file is readable too.
    m.write = (flags & (kOWrOnly | kORdWr)) != 0;
    m.read = !(flags & kOWrOnly) || (flags & kORdWr);
    m.create = flags & kOCreat;
    m.truncate = flags & kOTrunc;
    // kOExcl counts only together with kOCreat: 0x500 sets exclusive, 0x400 alone does not.
    m.exclusive = (flags & kOCreat) && (flags & kOExcl);
    m.readonly_when_created = true;
    *result = Open(Ansi(path), m, flags & kOAppend);
    return S_OK;
  }
  HRESULT KTO_File_Write(LONG fd, VARIANT data, LONG* result) override {
    *result = -1;
    const uint8_t* p;
    size_t n;
    auto it = files_.find(fd);
    // An unknown handle, or data that is not a byte array, leaves the -1 set above. An empty
    // VARIANT counts as zero bytes: the loop below does not run and the result is 0.
    if (it == files_.end() || !Bytes(data, p, n)) return S_OK;
    int h = it->second.fd.get();
    // Append is done here and not by the descriptor: the position moves to the end once per call,
    // before the first byte. An earlier KTO_SeekFilePos therefore has no say in where appended
    // data lands.
    if (it->second.append && lseek(h, 0, SEEK_END) < 0) return S_OK;
    size_t off = 0;
    // write may take fewer bytes than asked, so the loop goes on from off: with n of 10 and a
    // first write of 6, the second sends 4 bytes from p + 6. A call interrupted by a signal is
    // tried again. Any other error ends with -1, and the bytes written before it stay in the file.
    while (off < n) {
      ssize_t w = ::write(h, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return S_OK;
      off += size_t(w);
    }
    *result = 0;
    return S_OK;
  }
  HRESULT KTO_File_Read(LONG fd, LONG size, VARIANT* data, LONG* result) override {
    *result = -1;
    auto it = files_.find(fd);
    // The failing paths fill data too, with an empty array, so the caller gets an initialised
    // VARIANT. The size is checked before the buffer is allocated, which keeps one call from
    // asking for more than kMaxRead.
    if (it == files_.end() || size < 0 || size_t(size) > kMaxRead) return ByteArray(nullptr, 0, data);
    plat::SecureBytes buf(static_cast<size_t>(size));
    size_t got = 0;
    // Reads until the buffer is full or the file ends, since one read may return less than asked.
    // An error midway drops the bytes already read and answers -1 with an empty array.
    while (got < buf.size()) {
      ssize_t r = ::read(it->second.fd.get(), buf.data() + got, buf.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ByteArray(nullptr, 0, data);
      if (r == 0) break;
      got += size_t(r);
    }
    // For a size of 100, a full 100 bytes give 0, none give kReadNothing, and 40 before the end of
    // the file leave -1 but still return those 40. The test for 0 must come first: with a size of
    // 0, got also equals buf.size(), and the answer would become 0.
    if (got == 0) *result = kReadNothing;
    else if (got == buf.size()) *result = 0;
    return ByteArray(buf.data(), got, data);
  }
  // Erasing the entry destroys the Fd it owns, so no separate close is made here. erase returns
  // how many entries it removed, so a second close of the same handle answers -1.
  HRESULT KTO_File_Close(LONG fd, LONG* result) override {
    *result = files_.erase(fd) ? 0 : -1;
    return S_OK;
  }
  HRESULT KTO_SeekFilePos(LONG fd, LONG offset, LONG origin, LONG* result) override {
    *result = -1;
    auto it = files_.find(fd);
    // Origins outside 0 to 2 are refused here, because the mapping below would take any other
    // number for SEEK_END.
    if (it == files_.end() || origin < 0 || origin > 2) return S_OK;
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    off_t pos = lseek(it->second.fd.get(), off_t(offset), whence);
    // The new position is the answer, so 0 means the start of the file and not just success. It
    // has to fit a LONG: a position above 2147483647 answers -1.
    if (pos >= 0 && pos <= INT32_MAX) *result = LONG(pos);
    return S_OK;
  }
  HRESULT KTO_File_WriteBin(BSTR path, VARIANT data, LONG* result) override {
    *result = -1;
    const uint8_t* b;
    size_t n;
    auto p = ConfinePath(Ansi(path));
    // Path and data are both checked before anything is written, so a wrong VARIANT type leaves an
    // existing file as it was. An empty VARIANT passes and asks for a file of zero bytes.
    if (!p || !Bytes(data, b, n)) return S_OK;
    std::span<const uint8_t> pieces[] = {{b, n}};
    if (ConfinedWriteWhole(*p, pieces)) *result = 0;
    return S_OK;
  }
  HRESULT KTO_File_Delete(BSTR path, LONG* result) override {
    // This method answers 1 for success and 0 for failure, unlike its neighbours with 0 and -1. A
    // caller that tests for 0 must not treat them alike.
    auto p = ConfinePath(Ansi(path));
    *result = (p && ConfinedDelete(*p)) ? 1 : 0;
    return S_OK;
  }
  HRESULT KTO_File_Replace(BSTR from, BSTR to, LONG* result) override {
    // Both names must pass ConfinePath before the replace is tried; if either is refused, the
    // whole call fails with -1.
    auto f = ConfinePath(Ansi(from));
    auto t = ConfinePath(Ansi(to));
    *result = (f && t && ConfinedReplace(*f, *t)) ? 0 : -1;
    return S_OK;
  }
  HRESULT KTO_Directory_Create(BSTR path, LONG* result) override {
    auto p = ConfineFolderToMake(Ansi(path));
    *result = (p && ConfinedMakeDirectory(*p)) ? 0 : -1;
    return S_OK;
  }
  HRESULT ZRQV_ChangePwd_File_Drv_ZRCA(BSTR path, VARIANT certRecord, VARIANT keyRecord, LONG* result) override {
    *result = -1;
    const uint8_t *c, *k;
    size_t cn, kn;
    auto p = ConfinePath(Ansi(path));
    // Bytes accepts an empty VARIANT with a length of 0, so it is the length tests that refuse a
    // missing record. Past this line both pointers lead to full records.
    if (!p || !Bytes(certRecord, c, cn) || !Bytes(keyRecord, k, kn) || cn != kCertRecord || kn != kKeyRecord)
      return S_OK;
    // The certificate record goes first and the key record follows with nothing between them: 5250
    // + 2217 = 7467 bytes. The order of the pieces sets the layout of the file.
    std::span<const uint8_t> pieces[] = {{c, cn}, {k, kn}};
    // The key-pair file holds the key record.
    if (ConfinedWriteWhole(*p, pieces, true)) *result = 0;
    return S_OK;
  }
  HRESULT SetVKeyOpt(BSTR option) override {
    const std::string given = Ansi(option);
    // Keeps at most the first 511 characters: of 600 given, 89 are dropped without an error. The
    // trace below logs the two lengths and not the option's text.
    vkey_option_ = given.substr(0, 511);
    PLAT_TRACE("com", "IUAC SetVKeyOpt: %zu of %zu characters kept", vkey_option_.size(), given.size());
    // Handed to the utility library only when this process already runs it:
    // the broker loads no library of its own accord for an option.
    neighbours::SetVKeyOptIfLoaded(vkey_option_.c_str());
    return S_OK;
  }
  // Failure is reported twice here, as -1 in result and as a failing HRESULT, where the other
  // stubs return S_OK.
  HRESULT Unused41(LONG* result) override {
    *result = -1;
    return E_NOTIMPL;
  }

  // ---- Operations of libraries not built yet: failure, with a text where the method has one ----
#if UAC_HAVE_CERTMNG
  // ---- The store front-ends (front_methods.cpp confines every path) ----
  HRESULT ZRQV_PutCertKeyToHard(BSTR subject, VARIANT signCert, VARIANT signKey, VARIANT kmCert, VARIANT kmKey,
                                VARIANT caPubs, LONG certType, BSTR profileDir, BSTR, LONG overwrite, BSTR* e, LONG,
                                LONG* r) override {
    // The spans in f point into the callers' arrays and own nothing. They hold for this call only,
    // so the front-end has to finish with them before it returns.
    FrontFiles f;
    if (!subject || !Files({&signCert, &signKey, &kmCert, &kmKey, &caPubs}, &f)) return Fail(r);
    return Answer(FrontPutHard(Ansi(subject), f, certType, Ansi(profileDir), overwrite), e, r);
  }
  HRESULT ZRQV_DeleteCertKeyFromHard(BSTR subject, VARIANT wsubject, BSTR profileDir, BSTR* e, LONG,
                                     LONG* r) override {
    const uint8_t* p;
    size_t n;
    // A null subject or a wsubject of the wrong type gives -1 and leaves e untouched. An empty
    // wsubject is allowed and handled below.
    if (!subject || !Bytes(wsubject, p, n)) return Fail(r);
    auto w = WideText(p, n);
    if (!w) return Fail(r);
    // With no bytes given, the wide subject is passed as nullptr, not as an empty string, so the
    // front-end can tell that there is none. Otherwise the pointer leads to w, which lives until
    // the call returns. An odd count of bytes has already been refused above.
    return Answer(FrontDeleteHard(Ansi(subject), n ? &*w : nullptr, Ansi(profileDir)), e, r);
  }
  HRESULT ZRQV_PutCertKeyToFile_Drv(BSTR drive, BSTR subject, VARIANT signCert, VARIANT signKey, VARIANT kmCert,
                                    VARIANT kmKey, VARIANT caPubs, LONG certType, LONG overwrite, BSTR* e, LONG,
                                    LONG* r) override {
    FrontFiles f;
    if (!subject || !Files({&signCert, &signKey, &kmCert, &kmKey, &caPubs}, &f)) return Fail(r);
    return Answer(FrontPutDrive(Ansi(drive), Ansi(subject), f, certType, overwrite), e, r);
  }
  HRESULT ZRQV_DeleteCertKeyFromFile_Drv(BSTR drive, BSTR subject, BSTR* e, LONG, LONG* r) override {
    // Only the subject must be present; a null drive goes on as an empty string.
    if (!subject) return Fail(r);
    return Answer(FrontDeleteDrive(Ansi(drive), Ansi(subject)), e, r);
  }
#else
  HRESULT ZRQV_PutCertKeyToHard(BSTR, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT, LONG, BSTR, BSTR, LONG, BSTR* e,
                                LONG, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV_DeleteCertKeyFromHard(BSTR, VARIANT, BSTR, BSTR* e, LONG, LONG* r) override { return NotAvailable(e, r); }
  HRESULT ZRQV_PutCertKeyToFile_Drv(BSTR, BSTR, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT, LONG, LONG, BSTR* e,
                                    LONG, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV_DeleteCertKeyFromFile_Drv(BSTR, BSTR, BSTR* e, LONG, LONG* r) override { return NotAvailable(e, r); }
#endif
#if UAC_HAVE_PKI_CORE
  // ---- The workflow's file dialog, shown by this process (no file is touched) ----
  HRESULT Do_GetFilePath(VARIANT block, BSTR*, BSTR* path2, LONG* r) override {
    constexpr size_t kDialogText = FileDialogRequest::kText;
    *r = 0;
    const uint8_t* p;
    size_t n;
    // A wrong type or size returns the 0 set above, before the dialog is shown and with path2
    // untouched.
    if (!Bytes(block, p, n)) return S_OK;
    auto req = ReadFileDialogBlock(p, n);
    if (!req) return S_OK;
    char name[kDialogText] = {};
    // The buffer is both input and output: it starts with the proposed name and is read back after
    // the dialog. At most 1023 of its 1024 bytes are copied, so the zero that ends the text stays
    // in place even when the proposed name fills its field.
    std::memcpy(name, req->proposed.data(), std::min(req->proposed.size(), kDialogText - 1));
    // The caller's owner window is another process's: the dialog has none here.
    *r = KTO_GetFilePath(int(req->values[0]), 0, int(req->values[2]), int(req->values[3]),
                         req->folder.empty() ? nullptr : req->folder.c_str(), name);
    *path2 = MakeBstr(std::string_view(name, strnlen(name, kDialogText)));
    return S_OK;
  }
  // ---- The certificate store (store_methods.cpp confines every path) ----
  HRESULT KTO_PutCertificateToStorage(BSTR base, BSTR dn, LONG type, VARIANT cert, LONG* r) override {
    const uint8_t* p;
    size_t n;
    *r = Bytes(cert, p, n) ? StorePutCertificate(Ansi(base), Ansi(dn), type, {p, n}, nullptr) : -1;
    return S_OK;
  }
  HRESULT KTO_PutCertificateToStorageEx(BSTR base, BSTR dn, LONG type, BSTR serial, VARIANT cert, LONG* r) override {
    const uint8_t* p;
    size_t n;
    // The serial is required here: null gives -1, while an empty BSTR goes on as an empty string.
    // The method above has no serial and passes nullptr in its place.
    std::string s = Ansi(serial);
    *r = (serial && Bytes(cert, p, n)) ? StorePutCertificate(Ansi(base), Ansi(dn), type, {p, n}, &s) : -1;
    return S_OK;
  }
  HRESULT KTO_DeleteCertificateFromStorageEx(BSTR base, LONG type, BSTR dn, BSTR serial, LONG* r) override {
    *r = (base && dn && serial) ? StoreDeleteCertificateEx(Ansi(base), type, Ansi(dn), Ansi(serial)) : -1;
    return S_OK;
  }
  HRESULT ZRQV_Store_AddObject(BSTR base, BSTR npki, LONG type, BSTR name, VARIANT object, BSTR serial,
                               LONG* r) override {
    const uint8_t* p;
    size_t n;
    // npki and serial are optional. Ansi makes null and empty look the same, so the call below
    // tests the BSTRs themselves and passes nullptr for a null one. The strings are locals because
    // their addresses are handed on.
    std::string np = Ansi(npki), se = Ansi(serial);
    *r = (base && name && Bytes(object, p, n))
             ? StoreAddObject(Ansi(base), npki ? &np : nullptr, type, Ansi(name), {p, n}, serial ? &se : nullptr)
             : KTO_PVD_ERR_ARGUMENT;
    return S_OK;
  }
#else
  // The failure value is 0 and not the usual -1, to match the working version, which also answers
  // 0 when it refuses a block.
  HRESULT Do_GetFilePath(VARIANT, BSTR*, BSTR*, LONG* r) override { return Fail(r, 0); }
  HRESULT ZRQV_Store_AddObject(BSTR, BSTR, LONG, BSTR, VARIANT, BSTR, LONG* r) override { return Fail(r); }
  HRESULT KTO_PutCertificateToStorage(BSTR, BSTR, LONG, VARIANT, LONG* r) override { return Fail(r); }
  HRESULT KTO_PutCertificateToStorageEx(BSTR, BSTR, LONG, BSTR, VARIANT, LONG* r) override { return Fail(r); }
  HRESULT KTO_DeleteCertificateFromStorageEx(BSTR, LONG, BSTR, BSTR, LONG* r) override { return Fail(r); }
#endif
#if UAC_HAVE_UTIL
  HRESULT ZRQV_ChangePwd_Hard(LONG caType, BSTR subjectCn, BSTR issuerCn, BSTR subjectDn, VARIANT wsubjectDn,
                              BSTR certType, BSTR oldPwd, BSTR newPwd, BSTR dir, BSTR* e, LONG, LONG* r) override {
    const uint8_t* p;
    size_t n;
    // Both passwords and both forms of the subject are checked here, though wsubjectDn may be
    // empty. The other texts may be null and then go on as empty strings.
    if (!subjectDn || !oldPwd || !newPwd || !Bytes(wsubjectDn, p, n)) return Fail(r);
    auto w = WideText(p, n);
    if (!w) return Fail(r);
    // These two and w must stay in scope until FrontChangePwdHard returns, as q holds bare
    // pointers into them. The destructors run only after the answer has been built.
    Secret oldText(oldPwd), newText(newPwd);
    ChangePwdRequest q;
    q.caType = caType;
    q.subjectCn = Ansi(subjectCn);
    q.issuerCn = Ansi(issuerCn);
    q.dn = Ansi(subjectDn);
    q.certType = Ansi(certType);
    q.wdn = n ? &*w : nullptr;
    q.oldPassword = oldText.get();
    q.newPassword = newText.get();
    q.keyDbDir = Ansi(dir);
    return Answer(FrontChangePwdHard(q), e, r);
  }
#else
  HRESULT ZRQV_ChangePwd_Hard(LONG, BSTR, BSTR, BSTR, VARIANT, BSTR, BSTR, BSTR, BSTR, BSTR* e, LONG,
                              LONG* r) override {
    return NotAvailable(e, r);
  }
#endif
#if UAC_HAVE_CERTMNG
  // ---- The web security API's elevated request (request_method.cpp checks the profile and stores) ----
  HRESULT RequestCertificate(VARIANT record, LONG port, BSTR caAddress, BSTR refNum, BSTR authCode, LONG caType,
                             LONG option, BSTR caName, BSTR caServerDn, LONG medium, BSTR profileDir, LONG copyFlag,
                             BSTR* e, LONG, LONG* r) override {
    const uint8_t* p;
    size_t n;
    if (!Bytes(record, p, n)) return Fail(r);
    // c.record borrows the caller's bytes, while the text fields are copies. Null texts become
    // empty strings here, so a missing one is not told apart from an empty one.
    RequestCall c;
    c.record = {p, n};
    c.port = port;
    c.caAddress = Ansi(caAddress);
    c.refNum = Ansi(refNum);
    c.authCode = Ansi(authCode);
    c.caType = caType;
    c.option = option;
    c.caName = Ansi(caName);
    c.caServerDn = Ansi(caServerDn);
    c.medium = medium;
    c.profile = Ansi(profileDir);
    c.copyToDevice = copyFlag;
    const RequestAnswer a = RunRequestCertificate(c);
    // The code is wiped only after the request has run, because the request reads it from c. A
    // std::string would otherwise release it uncleared.
    plat::Wipe(c.authCode.data(), c.authCode.size());
    *r = a.result;
    *e = MakeBstr(CodeAndMessage(a.code, a.text));
    return S_OK;
  }
#else
  HRESULT RequestCertificate(VARIANT, LONG, BSTR, BSTR, BSTR, LONG, LONG, BSTR, BSTR, LONG, BSTR, LONG, BSTR* e, LONG,
                             LONG* r) override {
    return NotAvailable(e, r);
  }
#endif
  HRESULT CreateWebPopup(BSTR text, LONG* r) override {
    *r = OpenWebPopup(Ansi(text));
    return S_OK;
  }
#if UAC_HAVE_CERTMNG
  // ---- The key database and key-pair files (keydb_methods.cpp confines every file) ----
  HRESULT ZRQV30_DeleteCertKeyFromHard(LONG type, BSTR subject, BSTR dir, BSTR* e, LONG, LONG* r) override {
    return Reply(keydb::DeleteCertKeyFromHard(type, Ansi(subject), Ansi(dir)), e, r);
  }
  HRESULT ZRQV30_Delete_Cert(LONG type, BSTR nick, LONG bank, BSTR dir, BSTR* e, LONG, LONG* r) override {
    return Reply(keydb::DeleteCert(type, Ansi(nick), bank, Ansi(dir)), e, r);
  }
  HRESULT ZRQV30_Delete_Key(BSTR nick, LONG bank, BSTR dir, BSTR* e, LONG, LONG* r) override {
    return Reply(keydb::DeleteKey(Ansi(nick), bank, Ansi(dir)), e, r);
  }
  HRESULT ZRQV30_Write_Cert_Block(LONG type, VARIANT record, LONG bank, BSTR dir, BSTR* e, LONG, LONG* r) override {
    const uint8_t* p;
    size_t n;
    // A wrong argument type gives -1 with the kNotAvailable text, where the store front-ends give
    // -1 and no text. An empty VARIANT is not refused here: it reaches keydb as a record of zero
    // bytes.
    if (!Bytes(record, p, n)) return NotAvailable(e, r);
    return Reply(keydb::WriteCertBlock(type, {p, n}, bank, Ansi(dir)), e, r);
  }
  HRESULT ZRQV30_Write_Key_Block(VARIANT record, LONG bank, BSTR dir, BSTR* e, LONG, LONG* r) override {
    const uint8_t* p;
    size_t n;
    if (!Bytes(record, p, n)) return NotAvailable(e, r);
    return Reply(keydb::WriteKeyBlock({p, n}, bank, Ansi(dir)), e, r);
  }
  HRESULT ZRQV30_Write_Pair_Block(VARIANT cert, VARIANT key, LONG flags, LONG bank, BSTR dir, BSTR* e, LONG,
                                  LONG* r) override {
    const uint8_t *c, *k;
    size_t cn, kn;
    if (!Bytes(cert, c, cn) || !Bytes(key, k, kn)) return NotAvailable(e, r);
    return Reply(keydb::WritePairBlock({c, cn}, {k, kn}, flags, bank, Ansi(dir)), e, r);
  }
  HRESULT ZRQV30_DeleteCertKeyFromFile(BSTR drive, BSTR folder, BSTR* e, LONG, LONG* r) override {
    return Reply(keydb::DeleteCertKeyFromFile(Ansi(drive), Ansi(folder)), e, r);
  }
  HRESULT ZRQV30_PutCertKeyToFile2(BSTR drive, VARIANT cert, VARIANT key, BSTR password, LONG overwrite, LONG,
                                   BSTR* e, LONG* r) override {
    const uint8_t *c, *k;
    size_t cn, kn;
    if (!Bytes(cert, c, cn) || !Bytes(key, k, kn)) return NotAvailable(e, r);
    // A null password reaches keydb as nullptr and an empty one as an empty string. pw is
    // destroyed after the return expression is complete, so the pointer holds for the whole call.
    Secret pw(password);
    return Reply(keydb::PutCertKeyToFile2(Ansi(drive), {c, cn}, {k, kn}, pw.get(), overwrite), e, r);
  }
  HRESULT ZRQV30_PutCertKeyToHard(VARIANT cert, VARIANT key, BSTR password, LONG overwrite, BSTR dir, LONG, BSTR* e,
                                  LONG* r) override {
    const uint8_t *c, *k;
    size_t cn, kn;
    if (!Bytes(cert, c, cn) || !Bytes(key, k, kn)) return NotAvailable(e, r);
    Secret pw(password);
    return Reply(keydb::PutCertKeyToHard({c, cn}, {k, kn}, pw.get(), overwrite, Ansi(dir)), e, r);
  }
  HRESULT ZRQV30_Write_Key(VARIANT keyId, VARIANT pem, BSTR nick, LONG bank, BSTR dir, BSTR* e, LONG,
                           LONG* r) override {
    const uint8_t *i, *p;
    size_t in, pn;
    if (!Bytes(keyId, i, in) || !Bytes(pem, p, pn)) return NotAvailable(e, r);
    // The nickname is optional: a null BSTR is passed as nullptr, an empty one as an empty string.
    // n must be a named local, since its c_str() is used by the call below.
    std::string n = Ansi(nick);
    return Reply(keydb::WriteKey({i, in}, {p, pn}, nick ? n.c_str() : nullptr, bank, Ansi(dir)), e, r);
  }
  HRESULT ZRQV30_Write_Cert(LONG type, BSTR nick, VARIANT pem, LONG overwrite, BSTR password, LONG bank, BSTR dir,
                            BSTR* e, LONG, LONG* r) override {
    const uint8_t* p;
    size_t n;
    if (!Bytes(pem, p, n)) return NotAvailable(e, r);
    std::string nk = Ansi(nick);
    Secret pw(password);
    return Reply(keydb::WriteCert(type, nick ? nk.c_str() : nullptr, {p, n}, overwrite, pw.get(), bank, Ansi(dir)),
                 e, r);
  }
  HRESULT ZRQV30_Link_Key_Cert(VARIANT keyId, BSTR nick, LONG bank, BSTR dir, BSTR* e, LONG, LONG* r) override {
    const uint8_t* i;
    size_t n;
    if (!Bytes(keyId, i, n)) return NotAvailable(e, r);
    // Here a null nickname turns into an empty string, unlike in ZRQV30_Write_Key and
    // ZRQV30_Write_Cert, which pass nullptr.
    return Reply(keydb::LinkKeyCert({i, n}, Ansi(nick), bank, Ansi(dir)), e, r);
  }
#else
  HRESULT ZRQV30_DeleteCertKeyFromHard(LONG, BSTR, BSTR, BSTR* e, LONG, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV30_Delete_Cert(LONG, BSTR, LONG, BSTR, BSTR* e, LONG, LONG* r) override { return NotAvailable(e, r); }
  HRESULT ZRQV30_Delete_Key(BSTR, LONG, BSTR, BSTR* e, LONG, LONG* r) override { return NotAvailable(e, r); }
  HRESULT ZRQV30_Write_Cert_Block(LONG, VARIANT, LONG, BSTR, BSTR* e, LONG, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV30_Write_Key_Block(VARIANT, LONG, BSTR, BSTR* e, LONG, LONG* r) override { return NotAvailable(e, r); }
  HRESULT ZRQV30_Write_Pair_Block(VARIANT, VARIANT, LONG, LONG, BSTR, BSTR* e, LONG, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV30_DeleteCertKeyFromFile(BSTR, BSTR, BSTR* e, LONG, LONG* r) override { return NotAvailable(e, r); }
  HRESULT ZRQV30_PutCertKeyToFile2(BSTR, VARIANT, VARIANT, BSTR, LONG, LONG, BSTR* e, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV30_PutCertKeyToHard(VARIANT, VARIANT, BSTR, LONG, BSTR, LONG, BSTR* e, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV30_Write_Key(VARIANT, VARIANT, BSTR, LONG, BSTR, BSTR* e, LONG, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV30_Write_Cert(LONG, BSTR, VARIANT, LONG, BSTR, LONG, BSTR, BSTR* e, LONG, LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV30_Link_Key_Cert(VARIANT, BSTR, LONG, BSTR, BSTR* e, LONG, LONG* r) override {
    return NotAvailable(e, r);
  }
#endif
  HRESULT UnzipFile(BSTR zip, BSTR dir, LONG, LONG* r) override {
    // The result pointer is tested first because Fail writes through it.
    if (!r) return E_POINTER;
    if (!zip || !dir) return Fail(r);
    *r = BrokerUnzip(Ansi(zip), Ansi(dir));
    return S_OK;
  }
  HRESULT CheckDownloadedFile(BSTR, BSTR, LONG* r) override { return Fail(r); }
#if UAC_HAVE_CERTMNG
  HRESULT SetMPhoneDataEx(BSTR text, LONG flags, LONG* r) override {
    if (!r) return E_POINTER;
    // The text is optional, and null goes on as nullptr. The leading :: in the call below picks
    // the library function; without it the name would mean this method.
    std::string t = Ansi(text);
    *r = ::SetMPhoneDataEx(text ? t.c_str() : nullptr, int(flags));
    return S_OK;
  }
#else
  HRESULT SetMPhoneDataEx(BSTR, LONG, LONG* r) override { return Fail(r); }
#endif
#if UAC_HAVE_CERTMNG
  // ---- The web security API's elevated key recovery (request_method.cpp checks the stores) ----
  HRESULT RecoverCertificate(VARIANT record, BSTR banner, LONG port, BSTR caAddress, BSTR refNum, BSTR authCode,
                             LONG caType, LONG reserved, LONG limit, BSTR* e, LONG, LONG* r) override {
    const uint8_t* p;
    size_t n;
    if (!Bytes(record, p, n)) return Fail(r);
    RecoverCall c;
    c.record = {p, n};
    c.banner = Ansi(banner);
    c.port = port;
    c.caAddress = Ansi(caAddress);
    c.refNum = Ansi(refNum);
    c.authCode = Ansi(authCode);
    c.caType = caType;
    c.reserved = reserved;
    c.limit = limit;
    const RequestAnswer a = RunRecoverCertificate(c);
    // As in RequestCertificate, the wipe has to wait until the run is over, and it covers the copy
    // held in c.
    plat::Wipe(c.authCode.data(), c.authCode.size());
    *r = a.result;
    *e = MakeBstr(CodeAndMessage(a.code, a.text));
    return S_OK;
  }
#else
  HRESULT RecoverCertificate(VARIANT, BSTR, LONG, BSTR, BSTR, BSTR, LONG, LONG, LONG, BSTR* e, LONG,
                             LONG* r) override {
    return NotAvailable(e, r);
  }
#endif

#if UAC_HAVE_CERTMNG
  // ---- The private-CA store (private_store_methods.cpp confines its folders) ----
  HRESULT ZRQV_PutCertKeyToHard_PRI(BSTR subject, VARIANT signCert, VARIANT signKey, VARIANT kmCert, VARIANT kmKey,
                                    VARIANT caPubs, LONG overwrite, BSTR* e, LONG, LONG* r) override {
    PriFiles f;
    // Five separate arguments select the overload of Files that fills a PriFiles; a braced list
    // would select the one for FrontFiles.
    if (!Files(signCert, signKey, kmCert, kmKey, caPubs, &f)) return Fail(r);
    // A null subject is accepted here and goes on as nullptr, where ZRQV_PutCertKeyToHard refuses
    // it. text receives the message, and e gets a BSTR even when it stays empty.
    std::string s = Ansi(subject), text;
    *r = PriPutHard(subject ? &s : nullptr, f, overwrite, &text);
    *e = MakeBstr(text);
    return S_OK;
  }
  HRESULT ZRQV_DeleteCertKeyFromHard_PRI(BSTR subject, BSTR* e, LONG, LONG* r) override {
    std::string s = Ansi(subject), text;
    *r = PriDeleteHard(subject ? &s : nullptr, &text);
    *e = MakeBstr(text);
    return S_OK;
  }
  HRESULT ZRQV_PutCertKeyToFile_PRI_Drv(BSTR drive, BSTR subject, VARIANT signCert, VARIANT signKey, VARIANT kmCert,
                                        VARIANT kmKey, VARIANT caPubs, LONG overwrite, BSTR* e, LONG,
                                        LONG* r) override {
    PriFiles f;
    if (!Files(signCert, signKey, kmCert, kmKey, caPubs, &f)) return Fail(r);
    std::string s = Ansi(subject), text;
    *r = PriPutDrive(Ansi(drive), subject ? &s : nullptr, f, overwrite, &text);
    *e = MakeBstr(text);
    return S_OK;
  }
  HRESULT ZRQV_DeleteCertKeyFromFile_PRI_Drv(BSTR drive, BSTR subject, BSTR* e, LONG, LONG* r) override {
    std::string s = Ansi(subject), text;
    *r = PriDeleteDrive(Ansi(drive), subject ? &s : nullptr, &text);
    *e = MakeBstr(text);
    return S_OK;
  }
#else
  HRESULT ZRQV_PutCertKeyToHard_PRI(BSTR, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT, LONG, BSTR* e, LONG,
                                    LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV_DeleteCertKeyFromHard_PRI(BSTR, BSTR* e, LONG, LONG* r) override { return NotAvailable(e, r); }
  HRESULT ZRQV_PutCertKeyToFile_PRI_Drv(BSTR, BSTR, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT, LONG, BSTR* e, LONG,
                                        LONG* r) override {
    return NotAvailable(e, r);
  }
  HRESULT ZRQV_DeleteCertKeyFromFile_PRI_Drv(BSTR, BSTR, BSTR* e, LONG, LONG* r) override { return NotAvailable(e, r); }
#endif

 private:
  // One open handle: the map entry owns the descriptor, and append is remembered here because
  // OpenMode is not told about it. KTO_File_Write acts on it.
  struct OpenedFile {
    Fd fd;
    bool append = false;
  };

  // The one place where handles are made. The path must pass ConfinePath before ConfinedOpen is
  // tried, and both kinds of failure answer -1. The number is taken only after a successful open,
  // so failures use none up.
  LONG Open(const std::string& path, const OpenMode& mode, bool append) {
    auto p = ConfinePath(path);
    if (!p) return -1;
    Fd fd = ConfinedOpen(*p, mode);
    if (!fd) return -1;
    // Callers get this number and not the system's descriptor, so they can name only files in
    // files_. The counter just moves up, so closing handle 3 does not make the next open return 3
    // again.
    LONG id = next_fd_++;
    files_[id] = OpenedFile{std::move(fd), append};
    return id;
  }

#if UAC_HAVE_CERTMNG
  // The five byte arrays of an entry; false when one is not a byte array.
  static bool Files(const VARIANT& a, const VARIANT& b, const VARIANT& c, const VARIANT& d, const VARIANT& e,
                    PriFiles* f) {
    // out and in run in parallel, so the two lists must keep the same order or a key would land in
    // a certificate's place. On false, f may be partly filled and must not be used.
    std::span<const uint8_t>* out[] = {&f->signCert, &f->signKey, &f->kmCert, &f->kmKey, &f->caPubs};
    const VARIANT* in[] = {&a, &b, &c, &d, &e};
    for (int i = 0; i < 5; ++i) {
      const uint8_t* p;
      size_t n;
      if (!Bytes(*in[i], p, n)) return false;
      *out[i] = {p, n};
    }
    return true;
  }
  // Unlike Answer, this makes a BSTR even when the text is empty.
  HRESULT Reply(const keydb::Answer& a, BSTR* errText, LONG* result) {
    *result = a.result;
    *errText = MakeBstr(a.text);
    return S_OK;
  }
  // The five byte blocks of a store write.
  static bool Files(std::initializer_list<const VARIANT*> parts, FrontFiles* f) {
    // The place in the list decides the place in part: signCert goes to part[0] and caPubs to
    // part[4]. The list must not be longer than part, as i is not checked against its size.
    size_t i = 0;
    for (const VARIANT* v : parts) {
      const uint8_t* p;
      size_t n;
      if (!Bytes(*v, p, n)) return false;
      f->part[i++] = {p, n};
    }
    return true;
  }
  HRESULT Answer(const FrontResult& front, BSTR* errText, LONG* result) {
    *result = LONG(front.result);
    // Without a text, errText is left as it was, so a caller must not take it for newly written.
    if (!front.text.empty()) *errText = MakeBstr(front.text);
    return S_OK;
  }
#endif
  HRESULT NotAvailable(BSTR* errText, LONG* result) {
    *result = -1;
    *errText = MakeBstr(kNotAvailable);
    return S_OK;
  }
  // Reports a failure that has no text: the number goes into result and the HRESULT stays S_OK. It
  // writes through result without a test, so the pointer must not be null.
  HRESULT Fail(LONG* result, LONG code = -1) {
    *result = code;
    return S_OK;
  }

  // The open files by handle. Whatever is still here when the broker is destroyed goes with it,
  // because the entries own their descriptors.
  std::map<LONG, OpenedFile> files_;
  // The first handle is 3, the next 4, so 0, 1 and 2 are not given out.
  LONG next_fd_ = 3;
  // The last option kept by SetVKeyOpt. Being a member, its text outlives the call that set it and
  // lasts until the next one replaces it.
  std::string vkey_option_;
};

}  // namespace

// Each call for CLSID_UAC makes a new Broker with an empty handle table, so a handle from one
// object means nothing to another. An unknown class gives nullptr, which the caller must test for.
IUnknown* MakeServer(const CLSID& clsid) {
  if (clsid == CLSID_UAC) return static_cast<IUAC*>(new Broker);
  if (clsid == CLSID_CSPSvr) return MakeCspServer();
  return nullptr;
}

}  // namespace uac
