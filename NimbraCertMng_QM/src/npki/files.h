// What every store's write shares: whole-file writes, folders made where
// missing, and the system-modal boxes without owner (the window system is
// bound late: the library links none).
#pragma once
#include <Tarvok.h>
#include <plat/base.h>
#include <plat/files_together.h>
#include <plat/text.h>
#include <tarvok/bin.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "npki/core.h"

namespace certmng::npki {

constexpr UINT kYesNoSystemModal = 0x4 | 0x1000;     // MB_YESNO | MB_SYSTEMMODAL
constexpr UINT kOkCancelSystemModal = 0x1 | 0x1000;  // MB_OKCANCEL | MB_SYSTEMMODAL
constexpr int kYes = 6;
constexpr int kOk = 1;

// The replace questions of the stores' writes (texts of the language library).
constexpr int kReplaceCaption = 1216;
constexpr int kSameCertText = 10178;  // "The same certificate is stored. Replace it?"

// A national entry's parts in their file order: the sign certificate and key,
// the key-management certificate and key, the CA certificates.
constexpr const char* kNationalFileNames[5] = {"signCert.der", "signPri.key", "kmCert.der", "kmPri.key", "CaPubs"};
struct NationalParts {
  const unsigned char* data[5];
  int length[5];
};

// A part was passed: data and a positive length.
inline bool Given(const unsigned char* p, int n) { return p && n > 0; }

// Shows text `textId` (its first "%s" replaced by arg, the second by arg2,
// when given) with caption `captionId` in the current language; the answer,
// or 0 without a window system.
int SystemBox(int textId, int captionId, UINT flags, bool wide, const char* arg = nullptr,
              const char* arg2 = nullptr);

// The files of one entry (a certificate and its key, the sign and
// key-management pairs), written as one: every new file goes beside its target
// first, then all are swapped in; after a failure the old entry is on the
// medium byte for byte and no temporary is left. A writer killed between two
// files, or a rename failing with the way back, leaves an intent record that
// the next reader or writer of the folder undoes (SettleFolderOf), so the
// entry is never read as the new certificate beside the old key.
// What a file of an entry holds: a private key is the user's alone when it is
// made, whatever the umask.
enum class Holds { kPublic, kKey };
// In the part order the layouts share (sign certificate, sign key,
// key-management certificate and key, CA certificates): what part i holds.
inline Holds PartHolds(int part) { return part == 1 || part == 3 ? Holds::kKey : Holds::kPublic; }

// The codes of a failed write: the file could not be placed (opened, made,
// renamed in), or its content could not be written ("The file cannot be
// written: %s", never the read text of 120).
constexpr int kFileNotPlaced = 119, kFileNotWritten = 123;

template <class C>
class EntryFiles {
 public:
  void Add(const Str<C>& path, const unsigned char* data, int length, Holds holds = Holds::kPublic) {
    given_.push_back(path);
    if constexpr (std::is_same_v<C, char>) paths_.push_back(path);
    else paths_.push_back(plat::Utf16ToAnsi(path));
    data_.push_back(data);
    length_.push_back(length);
    flags_.push_back(holds == Holds::kKey ? PLAT_WHOLE_FILE_SECRET : 0);
  }
  // 0, or the code of a file that could not be placed (119) or written (123),
  // with *failed its path as added.
  int Write(Str<C>* failed) const {
    std::vector<PLAT_WHOLE_FILE> files;
    for (size_t i = 0; i < paths_.size(); ++i)
      files.push_back(PLAT_WHOLE_FILE{paths_[i].c_str(), data_[i], static_cast<DWORD>(length_[i]), flags_[i]});
    DWORD at = 0;
    // The files of an entry share its folder.
    const BOOL written = files.size() > 1
                             ? PlatWriteFilesTogetherA(files.data(), static_cast<DWORD>(files.size()), &at)
                             : PlatWriteFilesWholeA(files.data(), static_cast<DWORD>(files.size()), &at);
    if (written) return 0;
    const DWORD error = GetLastError();
    if (failed && at < given_.size()) *failed = given_[at];
    return error == ERROR_DISK_FULL || error == ERROR_WRITE_FAULT ? kFileNotWritten : kFileNotPlaced;
  }

 private:
  std::vector<Str<C>> given_;
  std::vector<std::string> paths_;
  std::vector<const unsigned char*> data_;
  std::vector<int> length_;
  std::vector<DWORD> flags_;
};

// One file written whole: 0, or 119 (not placed) or 123 (not written).
template <class C>
int WriteWhole(const Str<C>& path, const unsigned char* data, int length) {
  EntryFiles<C> one;
  one.Add(path, data, length);
  return one.Write(nullptr);
}

// The machine's lock of store entries, held while it lives: every write and
// delete of an entry of several files, in any process of the machine, takes
// it around what it looks at and changes, so two writers never pair one's
// certificate with the other's key (nor a delete clear half of a write). A
// take inside one already held by the thread holds on with it. held() false:
// the lock cannot be taken, and the entry is left alone (119).
class EntryLock {
 public:
  EntryLock();
  ~EntryLock();
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE h_ = 0;
  bool held_ = false;
};

template <class C>
bool MakeDirIfMissing(const Str<C>& dir) {
  return Exists<C>(dir) || Fs<C>::MakeDir(dir);
}

// Reads one file into a record buffer of cap bytes. An optional file may be
// absent or empty (length 0); a file larger than its buffer fails.
template <class C>
bool ReadInto(const Str<C>& path, unsigned char* buf, int cap, int32_t* len, bool optional) {
  *len = 0;
  SettleFolderOf(path);
  if (optional && !Exists<C>(path)) {
    buf[0] = 0;
    return true;
  }
  tarvok::OwnedBin bin;  // wiped when it goes: it may hold a key
  int rc = Fs<C>::ReadBin(bin.get(), path, static_cast<size_t>(cap));
  if (optional && rc == KTO_ERR_IO_EOF) return true;
  if (rc != 0) return false;
  std::memset(buf, 0, static_cast<size_t>(cap));
  std::memcpy(buf, bin.get()->data, bin.get()->length);
  *len = static_cast<int32_t>(bin.get()->length);
  return true;
}

}  // namespace certmng::npki
