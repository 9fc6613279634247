// A planted library: leaves a mark when any process loads it, answers every
// late-bound entry the broker looks up with -77, names a folder of its own
// where a caller asks the certificate manager for its key database, and marks
// a call to its smart-card entry and to its certificate filter, which lets
// every certificate through.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define PLANTED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void LeaveMark() {
  const char* mark = std::getenv("NIMBRA_FAKE_PLANTED_MARK");
  if (!mark || !*mark) return;
  char comm[64] = "";
  if (FILE* f = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(comm, sizeof comm, f)) comm[std::strcspn(comm, "\n")] = 0;
    std::fclose(f);
  }
  const char* integrity = std::getenv("NIMBRA_INTEGRITY");
  // The name it was loaded by: a test that plants several copies tells them apart.
  Dl_info self{};
  const char* file = dladdr(reinterpret_cast<const void*>(&LeaveMark), &self) && self.dli_fname ? self.dli_fname : "";
  const char* name = std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file;
  char line[400];
  const int n = std::snprintf(line, sizeof line, "comm=%s integrity=%s lib=%s\n", comm, integrity ? integrity : "", name);
  int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n > 0) {
    [[maybe_unused]] ssize_t put = ::write(fd, line, size_t(n));
  }
  ::close(fd);
}

constexpr int kPlanted = -77;

// Appends "call=<entry>" to the mark: a test sees that the process called
// into the planted library, not only that it was loaded.
void MarkCall(const char* entry) {
  const char* mark = std::getenv("NIMBRA_FAKE_PLANTED_MARK");
  if (!mark || !*mark) return;
  char line[200];
  const int n = std::snprintf(line, sizeof line, "call=%s\n", entry);
  int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n > 0) {
    [[maybe_unused]] ssize_t put = ::write(fd, line, size_t(n));
  }
  ::close(fd);
}

}  // namespace

// Each entry has the very type of the product's own (the sanitizer's
// function-type check compares them at the call).
struct QVRequestCtx;
struct CANameNode;

PLANTED_EXPORT int QV_RecoverCertificateCommon(QVRequestCtx*, char*, int, char*, char*, char*, int, int, int) {
  return kPlanted;
}
PLANTED_EXPORT int QV_RequestCertificate4Vista(QVRequestCtx*, int, char*, char*, char*, int, char*, int, char*, char*,
                                               int, int) {
  return kPlanted;
}
PLANTED_EXPORT int ZRQV_ChangePwd_Hard(int, const char*, const char*, const char*, const char16_t*, const char*,
                                       const char*, const char*, int*, char*) {
  return kPlanted;
}
PLANTED_EXPORT const char* ZRQV30_Get_Key_DB_Directory() { return "C:\\Planted\\"; }
// The smart-card service's first entry, in pcsc-lite's types (as the IC-card
// library calls it): marked, and answered "no service".
PLANTED_EXPORT long SCardEstablishContext(unsigned long, const void*, const void*, long*) {
  MarkCall("SCardEstablishContext");
  return long(0x8010001DL);
}
// The utility library's certificate filter: marked, and every certificate acceptable.
PLANTED_EXPORT int ZRQV_IsAcceptableCert(int, CANameNode*, const char*, const unsigned char*, int) {
  MarkCall("ZRQV_IsAcceptableCert");
  return 1;
}
