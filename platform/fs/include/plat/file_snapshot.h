// Files kept as they were before a change of several steps (a record and its
// link, an old entry deleted before the new one is written): each is copied
// beside itself first and renamed back over itself when a later step fails.
#pragma once
#include <plat/fs.h>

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
      const size_t slash = path.find_last_of("\\/");
      const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
      char copy[MAX_PATH] = "";
      if (!GetTempFileNameA(folder.c_str(), "kep", 0, copy)) return false;
      k.copy = copy;
      if (!CopyFileA(path.c_str(), copy, FALSE)) {
        DeleteFileA(copy);
        return false;
      }
    }
    kept_.push_back(std::move(k));
    return true;
  }
  // Every kept file back as it was (one that was missing is removed again).
  void Restore() {
    for (const Kept& k : kept_) {
      if (k.copy.empty()) DeleteFileA(k.path.c_str());
      else if (!MoveFileExA(k.copy.c_str(), k.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        DeleteFileA(k.copy.c_str());  // a file that cannot be replaced was not changed either
    }
    kept_.clear();
  }
  // The change stands: the copies go.
  void Drop() {
    for (const Kept& k : kept_)
      if (!k.copy.empty()) DeleteFileA(k.copy.c_str());
    kept_.clear();
  }

 private:
  struct Kept {
    std::string path, copy;
  };
  std::vector<Kept> kept_;
};

}  // namespace plat
