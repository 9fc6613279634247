// One walk over a folder's entries, files and folders alike, "." and ".."
// skipped, in the file system's order. A folder that cannot be opened walks
// as empty.
#pragma once
#include <plat/fs.h>

#include <optional>
#include <string>

namespace oskel::store {

class DirWalk {
 public:
  explicit DirWalk(const std::string& dir) : pattern_(dir + "\\*") {}
  ~DirWalk() {
    if (find_ != INVALID_HANDLE_VALUE) FindClose(find_);
  }
  DirWalk(const DirWalk&) = delete;
  DirWalk& operator=(const DirWalk&) = delete;

  // The next entry's name, or nullopt at the end.
  std::optional<std::string> Next(bool* isDir = nullptr) {
    WIN32_FIND_DATAA data;
    while (true) {
      if (!started_) {
        started_ = true;
        find_ = FindFirstFileA(pattern_.c_str(), &data);
        if (find_ == INVALID_HANDLE_VALUE) return std::nullopt;
      } else if (find_ == INVALID_HANDLE_VALUE || !FindNextFileA(find_, &data)) {
        return std::nullopt;
      }
      std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      if (isDir) *isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      return name;
    }
  }

 private:
  std::string pattern_;
  HANDLE find_ = INVALID_HANDLE_VALUE;
  bool started_ = false;
};

}  // namespace oskel::store
