// Files kept as they were before a change of several steps (a record and its
// link, an old entry deleted before the new one is written): each is copied
// beside itself first and renamed back over itself when a later step fails,
// which needs no room on a disk that filled up. The copies hold what the files
// held (key records under their old password among them): each is the user's
// alone, and is overwritten before it is removed.
#pragma once
#include <plat/fs.h>
#include <plat/secure.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plat {

class FileSnapshot {
 public:
  FileSnapshot() = default;
  FileSnapshot(const FileSnapshot&) = delete;
  FileSnapshot& operator=(const FileSnapshot&) = delete;
  ~FileSnapshot() { Drop(); }

  // Keeps the file as it is now; false when it exists and could not be copied.
  bool Keep(const std::string& path) {
    Kept k{path, {}};
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      SecureBytes bytes;
      if (!ReadFileWholeInto(path, bytes)) return false;
      const size_t slash = path.find_last_of("\\/");
      const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
      char copy[MAX_PATH] = "";
      if (!GetTempFileNameA(folder.c_str(), "kep", 0, copy)) return false;
      // The name is this snapshot's; the copy is made anew under it as a
      // secret, so it is never readable by others, whatever the umask.
      DeleteFileA(copy);
      const PLAT_WHOLE_FILE file{copy, bytes.data(), DWORD(bytes.size()), PLAT_WHOLE_FILE_SECRET};
      if (!PlatWriteFilesWholeA(&file, 1, nullptr)) return false;
      k.copy = copy;
    }
    kept_.push_back(std::move(k));
    return true;
  }
  // Every kept file back as it was (one that was missing is removed again).
  void Restore() {
    for (const Kept& k : kept_) {
      if (k.copy.empty()) DeleteFileA(k.path.c_str());
      else if (!MoveFileExA(k.copy.c_str(), k.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        WipeAndDelete(k.copy);  // a file that cannot be replaced was not changed either
    }
    kept_.clear();
  }
  // The change stands: the copies are overwritten and go.
  void Drop() {
    for (const Kept& k : kept_)
      if (!k.copy.empty()) WipeAndDelete(k.copy);
    kept_.clear();
  }

 private:
  struct Kept {
    std::string path, copy;
  };

  // Overwrites the copy with zeros where it lies, flushed, then deletes it.
  static void WipeAndDelete(const std::string& copy) {
    HANDLE h = CreateFileA(copy.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    if (h != INVALID_HANDLE_VALUE) {
      const DWORD size = GetFileSize(h, nullptr);
      if (size != INVALID_FILE_SIZE) {
        const std::vector<char> zeros(std::min<DWORD>(size, 65536), 0);
        for (DWORD left = size, put = 0; left > 0; left -= put) {
          const DWORD n = std::min<DWORD>(left, DWORD(zeros.size()));
          if (!WriteFile(h, zeros.data(), n, &put, nullptr) || put == 0) break;
        }
        FlushFileBuffers(h);
      }
      CloseHandle(h);
    }
    DeleteFileA(copy.c_str());
  }

  std::vector<Kept> kept_;
};

}  // namespace plat
