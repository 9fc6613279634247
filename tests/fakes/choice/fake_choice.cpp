// The certificate choices of the dialogs library: every argument recorded
// (texts as they stand, numbers in decimal, other pointers as set or null),
// the scripted answer returned and, on 0, a record filled from files.
#include <NimbraCertMng_QM.h>
#include <plat/cancel.h>
#include <plat/user.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake_script.h"

namespace {

std::string Arg(long long v) { return std::to_string(v); }
std::string Arg(const char* text) { return fake::S(text); }
std::string Arg(const void* p) { return p ? "ptr" : "null"; }
template <class... A>
std::string Args(A... a) {
  std::string s;
  ((s += (s.empty() ? "" : "|") + Arg(a)), ...);
  return s;
}

std::vector<unsigned char> File(const char* var) {
  const char* path = std::getenv(var);
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Put(unsigned char* to, int32_t* len, const char* var) {
  auto bytes = File(var);
  std::copy(bytes.begin(), bytes.end(), to);  // every buffer of the record holds what the tests give it
  *len = static_cast<int32_t>(bytes.size());
}

int Answer(const char* name, CertKeyDerData** out, int* location) {
  int r = fake::Answer(name, 0);
  if (r != 0 || !out) return r;
  if (fake::Answer("CHOICE_NO_RECORD", 0)) return 0;  // a dialog that confirms and hands back nothing
  if (ZRQV_InitCertKeyDerData(out) != 0) return -1;
  CertKeyDerData* d = *out;
  Put(d->pCert, &d->nCertLen, "NIMBRA_FAKE_CHOICE_CERT");
  Put(d->pKey, &d->nKeyLen, "NIMBRA_FAKE_CHOICE_KEY");
  Put(d->pKmCert, &d->nKmCertLen, "NIMBRA_FAKE_CHOICE_KMCERT");
  Put(d->pKmKey, &d->nKmKeyLen, "NIMBRA_FAKE_CHOICE_KMKEY");
  Put(d->pRandom, &d->nRandomLen, "NIMBRA_FAKE_CHOICE_RANDOM");
  d->hSignProv = HANDLE(fake::Answer("CHOICE_SIGNPROV", 0));
  d->hSignKey = HANDLE(fake::Answer("CHOICE_SIGNKEY", 0));
  d->hKmProv = HANDLE(fake::Answer("CHOICE_KMPROV", 0));
  d->hKmKey = HANDLE(fake::Answer("CHOICE_KMKEY_HANDLE", 0));
  if (location) *location = fake::Answer("CHOICE_LOCATION", *location);
  return 0;
}

// With NIMBRA_FAKE_CHOICE_OPENS_LATE set, the choice stands for a dialog that
// opens just as its caller is told to give up: it waits until the calling
// thread's cancel flag is set (at most a minute), then runs a modal box on
// that thread, and answers as cancelled once the box ends.
bool OpensLate(HWND owner) {
  if (!std::getenv("NIMBRA_FAKE_CHOICE_OPENS_LATE")) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!plat::CancelRequested() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  MessageBoxA(owner, "certificate choice", "fake choice", MB_OK);
  return true;
}

}  // namespace

FAKE_EXPORT int ZRGUI_Select_Cert_SignEx(WORD a1, HWND a2, const char* a3, const char* a4, const char* a5,
                                         const char* a6, int a7, int a8, int a9, int a10, void* a11, const char* a12,
                                         const char* a13, char* a14, CertKeyDerData** a15, char* a16, int* a17, int a18,
                                         const char* a19, int a20, char* a21, const char* a22, const char* a23,
                                         KTO_PKCS11_CTX* a24, void* a25, const char* a26, const char* a27, int a28,
                                         const char* a29, int a30, int a31, int a32) {
  fake::Log("ZRGUI_Select_Cert_SignEx",
            Args(a1, (long long)a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, (const void*)a14, (const void*)a15,
                 a16, (const void*)a17, a18, a19, a20, (const void*)a21, a22, a23, (const void*)a24, a25, a26, a27,
                 a28, (const void*)a29, a30, a31, a32));
  if (OpensLate(a2)) return -1;
  return Answer("ZRGUI_Select_Cert_SignEx", a15, a17);
}

FAKE_EXPORT int ZRGUI_Select_Cert_SignEx4Court(WORD a1, HWND a2, const char* a3, const char* a4, const char* a5,
                                               const char* a6, int a7, int a8, int a9, int a10, const char* a11,
                                               const char* a12, char* a13, CertKeyDerData** a14, char* a15, int* a16,
                                               int a17, const char* a18, int a19, const char* a20, const char* a21,
                                               const char* a22, KTO_PKCS11_CTX* a23, void* a24, const char* a25,
                                               const char* a26, int a27, const char* a28) {
  fake::Log("ZRGUI_Select_Cert_SignEx4Court",
            Args(a1, (long long)a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, (const void*)a13, (const void*)a14,
                 a15, (const void*)a16, a17, a18, a19, a20, a21, a22, (const void*)a23, a24, a25, a26, a27, a28));
  return Answer("ZRGUI_Select_Cert_SignEx4Court", a14, a16);
}

// The signed-file information dialog: the answers "1|2|3" taken in turn
// (1 co-sign, 2 save the content, else closed); closed when none is scripted.
FAKE_EXPORT int ZRGUI_FileSign_Info(WORD a1, HWND, const char* name, DWORD, DWORD, DWORD, const char*, int count,
                                    KTO_BIN**, const int64_t* const*, const char*, int, int mode) {
  fake::Log("ZRGUI_FileSign_Info", Args(a1, name, count, mode));
  char answer[16] = {0};
  return fake::NextOutText("ZRGUI_FileSign_Info", answer, sizeof answer) ? std::atoi(answer) : 3;
}
