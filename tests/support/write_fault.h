// The platform's write-fault seam for one scope, and what a folder tree holds
// byte for byte: after an injected failure a medium must hold what it held
// before, with no temporary file beside it.
#pragma once
#include <plat/replace.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace nimbra::test {

class ScopedWriteFault {
 public:
  explicit ScopedWriteFault(const plat::WriteFault& fault) { plat::SetWriteFaultForTest(fault); }
  ~ScopedWriteFault() { plat::ClearWriteFaultForTest(); }
  ScopedWriteFault(const ScopedWriteFault&) = delete;
  ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;
};

// Writes past this many bytes fail in this process and in those it starts
// while the scope lasts (SIGXFSZ ignored: the write fails midway as on a full
// disk). For processes the seam above does not reach, such as the broker.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// Every file below a host folder (relative path, content); folders end in "/".
inline std::map<std::string, std::string> TreeBytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir, ec).string();
    if (it->is_directory(ec)) {
      out[rel + "/"] = "";
    } else {
      std::ifstream f(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  return out;
}

}  // namespace nimbra::test
