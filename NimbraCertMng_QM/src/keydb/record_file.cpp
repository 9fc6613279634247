#include "keydb/record_file.h"

#include <plat/file_identity.h>
#include <plat/files_together.h>
#include <plat/fs.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace certmng::keydb {

namespace {

constexpr char kDefaultDirectory[] = "C:\\TarvokSSL\\Key\\";
constexpr size_t kDirectoryBuffer = 1024;

std::string& DirectoryBuffer() {
  static std::string dir;
  return dir;
}

}  // namespace

std::string Directory() {
  const std::string& d = DirectoryBuffer();
  return d.empty() ? kDefaultDirectory : d;
}

void SetDirectory(std::string_view dir) {
  // The text stops at the buffer's width less its terminator, as the buffer would.
  DirectoryBuffer().assign(dir.substr(0, kDirectoryBuffer - 1));
}

std::optional<std::string> CertFilePath(int type, int bank) {
  switch (type) {
    case 1: return Directory() + "ca.db";
    case 2:
    case 5: return Directory() + (bank == 1 ? "ZiraVezo.di" : "user.db");
    case 3: return Directory() + "server.db";
    case 4: return Directory() + "people.db";
    default: return std::nullopt;
  }
}

std::string KeyFilePath(int bank) { return Directory() + (bank == 1 ? "ZiviKey.db" : "key.db"); }

std::string_view FieldText(std::span<const uint8_t> field) {
  const auto* p = reinterpret_cast<const char*>(field.data());
  return {p, strnlen(p, field.size())};
}

namespace {

constexpr DWORD kChangeRights = GENERIC_READ | GENERIC_WRITE;

bool Opened(HANDLE f) { return f != INVALID_HANDLE_VALUE && f != 0; }

HANDLE OpenExisting(const std::string& path, DWORD rights) {
  return CreateFileA(path.c_str(), rights, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
}

// Opens the file to change; a writer makes a missing one with a count of 0
// first (or finds it made by another writer meanwhile).
HANDLE OpenToChange(const std::string& path, bool create) {
  HANDLE f = OpenExisting(path, kChangeRights);
  if (Opened(f) || !create) return f;
  HANDLE c = CreateFileA(path.c_str(), kChangeRights, 0, nullptr, CREATE_NEW, 0, 0);
  if (Opened(c)) {
    // The user's alone before a record is in it: every commit after gives the
    // new file the mode of the one it replaces.
    const bool mine = PlatSetOwnerOnly(path.c_str()) != FALSE;
    const uint8_t zero[4] = {};
    DWORD written = 0;
    BOOL ok = mine && WriteFile(c, zero, 4, &written, nullptr);
    CloseHandle(c);
    if (!ok || written != 4) {
      DeleteFileA(path.c_str());
      return INVALID_HANDLE_VALUE;
    }
  } else if (GetLastError() != ERROR_FILE_EXISTS) {
    return INVALID_HANDLE_VALUE;
  }
  return OpenExisting(path, kChangeRights);
}


}  // namespace

std::optional<RecordFile> RecordFile::Open(const std::string& path, Access access) {
  if (access == Access::Read) {
    // A paired change its writer left unfinished is undone before it is read.
    PlatSettleFilesA(path.c_str());
    HANDLE f = OpenExisting(path, GENERIC_READ);
    if (!Opened(f)) return std::nullopt;
    DWORD high = 0;
    DWORD low = GetFileSize(f, &high);
    return RecordFile(f, (uint64_t(high) << 32) | low, path);
  }
  // Opened to change: the whole file under an exclusive lock that every other
  // change of it waits for, from this read to the close after Commit, so no
  // change of another process is written over with an image that lacks it.
  HANDLE f = 0;
  for (;;) {
    f = OpenToChange(path, access == Access::Write);
    if (!Opened(f)) return std::nullopt;
    OVERLAPPED whole{};
    if (!LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      CloseHandle(f);
      return std::nullopt;
    }
    // A paired change its writer left unfinished is undone before the file
    // is read, never built on (one still at work is waited for); the name is
    // then judged again, as the undo may have put another file under it.
    PlatSettleFilesA(path.c_str());
    // A writer that held the lock before may have put a new file in its
    // place, and a lock on the old one keeps nobody out of the new.
    if (PlatPathNamesHandleA(f, path.c_str())) break;
    CloseHandle(f);
  }
  DWORD high = 0;
  DWORD low = GetFileSize(f, &high);
  RecordFile file(f, (uint64_t(high) << 32) | low, path);
  if (file.size_ > UINT32_MAX) return std::nullopt;
  file.changing_ = true;
  file.image_.resize(file.size_);
  DWORD got = 0;
  if (!file.At(0) ||
      (file.size_ && (!ReadFile(f, file.image_.data(), static_cast<DWORD>(file.size_), &got, nullptr) ||
                      got != file.size_)))
    return std::nullopt;
  return file;
}

RecordFile::~RecordFile() {
  if (f_) CloseHandle(f_);
}

bool RecordFile::At(uint64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  DWORD low = SetFilePointer(f_, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

bool RecordFile::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (changing_) {
    if (offset > image_.size() || out.size() > image_.size() - offset) return false;
    std::memcpy(out.data(), image_.data() + offset, out.size());
    return true;
  }
  DWORD got = 0;
  return At(offset) && ReadFile(f_, out.data(), static_cast<DWORD>(out.size()), &got, nullptr) && got == out.size();
}

bool RecordFile::ReadCount(int32_t& n) {
  uint8_t b[4];
  if (!ReadAt(0, b)) return false;
  n = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return true;
}

bool RecordFile::Holds(int32_t count, size_t recordSize) const {
  return count >= 0 && 4 + uint64_t(count) * recordSize <= size_;
}

int32_t RecordFile::Records(size_t recordSize) const {
  uint64_t n = size_ < 4 ? 0 : (size_ - 4) / recordSize;
  return static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX));
}

bool RecordFile::ReadSlot(int32_t i, std::span<uint8_t> rec) {
  return i >= 0 && ReadAt(4 + uint64_t(i) * rec.size(), rec);
}

bool RecordFile::WriteSlot(int32_t i, std::span<const uint8_t> rec) {
  if (!changing_ || i < 0) return false;
  const uint64_t at = 4 + uint64_t(i) * rec.size(), end = at + rec.size();
  if (end > UINT32_MAX) return false;
  // A slot past the end leaves zeros between, as a write past a file's end does.
  if (end > image_.size()) image_.resize(end, 0);
  std::memcpy(image_.data() + at, rec.data(), rec.size());
  size_ = image_.size();
  return true;
}

bool RecordFile::WriteCount(int32_t n) {
  if (!changing_ || image_.size() < 4) return false;
  uint32_t u = static_cast<uint32_t>(n);
  const uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
  std::memcpy(image_.data(), b, 4);
  return true;
}

bool RecordFile::Commit() {
  return changing_ && PlatWriteFileWholeA(path_.c_str(), image_.data(), static_cast<DWORD>(image_.size())) != 0;
}

bool RecordFile::CommitTogether(RecordFile& a, RecordFile& b) {
  if (!a.changing_ || !b.changing_) return false;
  const PLAT_WHOLE_FILE files[2] = {
      {a.path_.c_str(), a.image_.data(), static_cast<DWORD>(a.image_.size()), PLAT_WHOLE_FILE_SECRET},
      {b.path_.c_str(), b.image_.data(), static_cast<DWORD>(b.image_.size()), PLAT_WHOLE_FILE_SECRET}};
  // One change across a crash too: a writer killed between the two renames
  // leaves an intent the next opener undoes, never a certificate beside
  // another password's key.
  return PlatWriteFilesTogetherA(files, 2, nullptr) != FALSE;
}

}  // namespace certmng::keydb
