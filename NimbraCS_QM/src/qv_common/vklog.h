// StartInfo.log: the library's own small file log of loads, sessions and
// block encryptions. One instance per library, one line per open of the file.
#pragma once
#include <plat/base.h>

namespace qvcs {

class VKLog {
 public:
  VKLog();
  virtual ~VKLog();
  VKLog(const VKLog&) = delete;
  VKLog& operator=(const VKLog&) = delete;

  // Records the module name (at most 255 characters), works out and prepares
  // the log path and creates the file (truncated when truncate is 1). 0.
  int Open(const char* name, int truncate);
  // Appends one line: date, time, process id, module name and the message
  // (cut to 10,239 characters). A file that cannot be opened is skipped. 0.
  int Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The program-files folder: the ProgramFiles value, else the system
  // directory's drive followed by "\Program Files".
  static void ProgramFilesPath(char* out);

  const char* path() const { return path_; }

 private:
  char name_[256];
  char path_[260];
  HANDLE mutex_;
};

// 1 on Windows NT 6 (Vista) or later, else 0.
int IsNT6OrLater();

// The library's instance.
VKLog& TheVKLog();

}  // namespace qvcs
