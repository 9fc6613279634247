/*
 * Overwrites a file's content in place, in seven passes, so that the old bytes are gone before the
 * caller deletes it. Each pass opens the file afresh, writes its full length and flushes it to
 * disk, and the first failing pass ends the run with -1. The code-page and UTF-16 entry points
 * differ only in the open function they hand to the shared template. An observer shared by the
 * whole process can follow the passes.
 */
#include "overwrite.h"

#include <NimbraCertMng_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>

#include <cstdlib>
#include <vector>

namespace certmng {
namespace {

std::function<void(int)>& Observer() {
  static std::function<void(int)> o;
  return o;
}

// Closes the handle on every way out.
struct OverwrittenFile {
  HANDLE h;
  ~OverwrittenFile() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Takes over the handle and closes it on every path. A fill of 0 means random bytes, not zeros;
// other values are cut to their low byte, so 0x1AA writes 0xAA.
int Fill(int fill, HANDLE opened) {
  OverwrittenFile f{opened};
  if (f.h == INVALID_HANDLE_VALUE) return -1;
  DWORD high = 0;
  DWORD size = GetFileSize(f.h, &high);
  // A non-zero high part means 4 GiB or more, which is refused: the buffer holds the whole file
  // and one WriteFile takes a 32-bit length.
  if (size == INVALID_FILE_SIZE || high) return -1;
  std::vector<unsigned char> buf(size);
  for (auto& b : buf) b = fill ? static_cast<unsigned char>(fill) : static_cast<unsigned char>(std::rand() & 0xff);
  if (SetFilePointer(f.h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return -1;
  DWORD written = 0;
  // An empty file skips the write and still succeeds; a short write counts as failure.
  if (size && (!WriteFile(f.h, buf.data(), size, &written, nullptr) || written != size)) return -1;
  // Closing only hands the pass to the cache, where the next pass or the
  // caller's delete right after may drop it unwritten: each pass goes to the
  // disk before the next.
  if (!FlushFileBuffers(f.h)) return -1;
  return 0;
}

template <class Path, class Open>
int Overwrite(Path path, Open open) {
  if (!path) return -1;
  auto pass = [&](int fill) {
    int r = Fill(fill, open(path));
    // Told only of passes that succeeded, with 0 for the random one.
    if (r == 0 && Observer()) Observer()(fill);
    return r;
  };
  // Three rounds of two patterns and the random pass make seven. 0x55 and 0xAA are bitwise
  // opposites, so each round sets every bit both ways.
  for (int round = 0; round < 3; ++round)
    if (pass(0x55) != 0 || pass(0xAA) != 0) return -1;
  return pass(0);
}

HANDLE OpenA(const char* p) {
  // Share mode 0 makes the open fail while another handle is open, and OPEN_EXISTING never creates
  // a file.
  return CreateFileA(p, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
}
HANDLE OpenW(const WCHAR* p) {
  return CreateFileW(p, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
}

}  // namespace

// A single pass, which the observer does not hear of.
int qvCertMng_FillFile(int fill, const char* path) { return path ? Fill(fill, OpenA(path)) : -1; }
int qvCertMng_FillFileW(int fill, const WCHAR* path) { return path ? Fill(fill, OpenW(path)) : -1; }
void SetPassObserver(std::function<void(int)> observer) { Observer() = std::move(observer); }

}  // namespace certmng

CERTMNG_API int qvCertMng_Cert_FileWriteEx(const char* path) {
  return plat::Guarded(-1, [&] { return certmng::Overwrite(path, certmng::OpenA); });
}
CERTMNG_API int qvCertMng_Cert_FileWriteExW(const WCHAR* path) {
  return plat::Guarded(-1, [&] { return certmng::Overwrite(path, certmng::OpenW); });
}
