// A vendor IC card driver over a text file: one line per stored set,
// "DN|cert|key|random|kmcert|kmkey" with the binary fields in hex. Connect and
// write answers, and a refused read by DN, come from NIMBRA_FAKE_<function>
// (the connect answer may be set per copy as
// NIMBRA_FAKE_ZRSC_ConnectCard_<file stem>; a write's answer holds for the
// first NIMBRA_FAKE_<function>_TIMES calls when that is set); calls are logged.
// NIMBRA_FAKE_ICCDRV_CAPACITY makes a card of that many sets: a new set on a
// full card answers -1007.
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_script.h"

namespace {

// Plays an IC card whose contents live in a text file. The calls that need the stored sets load
// the whole file, and those that change the card write it all back, so no set stays in memory
// between calls and an index is simply a line's position in the file. Puts ask Scripted first and
// reach the store only when the answer is 0. Data handed out is allocated by Give and belongs to
// the caller, to be released with ZRSC_Free where that is built in.
struct Set {
  std::string dn;
  // Put and GetPair address a pair by its first slot: 0 for cert and key, 3 for kmcert and kmkey.
  // Slot 2 belongs to the first pair.
  std::string f[5];  // cert, key, random, kmcert, kmkey (raw bytes)
};

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string o;
  // The unsigned loop variable keeps bytes from 0x80 up from giving a negative index. 0x4f becomes
  // "4f".
  for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
  return o;
}
std::string Unhex(const std::string& s) {
  std::string o;
  // Digits are taken in pairs and an odd last digit is dropped: "4f0" gives the single byte 0x4f.
  for (size_t i = 0; i + 1 < s.size(); i += 2) o += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return o;
}

std::string StorePath() {
  const char* p = std::getenv("NIMBRA_FAKE_ICCDRV_STORE");
  return p ? p : "";
}

std::vector<Set> Load() {
  std::vector<Set> sets;
  // With no store named, or no file there, the stream fails, the loop does not run and the card is
  // empty.
  std::ifstream in(StorePath());
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    Set s;
    std::getline(ss, s.dn, '|');
    for (auto& f : s.f) {
      std::string h;
      // A short line leaves h empty, so its last fields are empty too: "A|0102" is a two-byte cert
      // and four empty fields.
      std::getline(ss, h, '|');
      f = Unhex(h);
    }
    sets.push_back(s);
  }
  return sets;
}

void Save(const std::vector<Set>& sets) {
  std::ofstream out(StorePath(), std::ios::trunc);
  for (const auto& s : sets) {
    out << s.dn;
    for (const auto& f : s.f) out << '|' << Hex(f);
    out << '\n';
  }
}

std::string Stem() {
  Dl_info info{};
  // The address of this very function leads to the file it was loaded from, so copies of the
  // library under different names tell themselves apart: "/x/card2.so" gives "card2".
  if (!dladdr(reinterpret_cast<void*>(&Stem), &info) || !info.dli_fname) return "";
  return std::filesystem::path(info.dli_fname).stem().string();
}

void Log(const std::string& what) { fake::Log(what.c_str(), Stem()); }

// A write's scripted answer, used up after _TIMES calls when that is set.
int Scripted(const char* name) {
  const int a = fake::Answer(name, 0);
  const std::string times = std::string("NIMBRA_FAKE_") + name + "_TIMES";
  const char* left = std::getenv(times.c_str());
  // Without a count, the scripted answer holds for every call.
  if (!a || !left) return a;
  const int n = std::atoi(left);
  if (n <= 0) return 0;
  // The count is kept in the process environment. With 2 set, two calls get the answer and the
  // third finds 0 and goes through to the store.
  setenv(times.c_str(), std::to_string(n - 1).c_str(), 1);
  return a;
}

unsigned char* Give(const std::string& bytes, int* len) {
  // The extra byte holds a closing zero, so that DNs and messages can be read as C strings. The
  // reported length leaves it out.
  auto* p = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
  std::memcpy(p, bytes.data(), bytes.size());
  p[bytes.size()] = 0;
  if (len) *len = static_cast<int>(bytes.size());
  return p;
}

std::string Bytes(const unsigned char* p, int n) {
  return p && n > 0 ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// The result points into the caller's vector and is good only until that vector grows or goes
// away. A null DN matches nothing.
Set* Find(std::vector<Set>& sets, const char* dn) {
  for (auto& s : sets)
    if (dn && s.dn == dn) return &s;
  return nullptr;
}

// A known DN is overwritten in place, so its index and its other pair stay as they were; a new DN
// goes to the end.
int Put(const char* dn, const unsigned char* c, int cl, const unsigned char* k, int kl, const unsigned char* r, int rl,
        int first) {
  auto sets = Load();
  Set* s = Find(sets, dn);
  if (!s) {
    sets.emplace_back();
    sets.back().dn = dn ? dn : "";
    // Taken after the vector has grown, because growing may move the sets.
    s = &sets.back();
  }
  s->f[first] = Bytes(c, cl);
  s->f[first + 1] = Bytes(k, kl);
  // Only a write of the first pair touches the random: a plain put passes none and so clears it,
  // while a km put keeps it.
  if (first == 0) s->f[2] = Bytes(r, rl);
  Save(sets);
  return 0;
}

int GetPair(int index, int first, unsigned char** c, int* cl, unsigned char** k, int* kl) {
  auto sets = Load();
  if (index < 0 || index >= static_cast<int>(sets.size())) return -1;
  const Set& s = sets[index];
  // A set lacking the cert of this pair counts as absent: one written only by ZRSC_PutCertKey
  // answers -1 when asked for slot 3.
  if (s.f[first].empty()) return -1;
  if (c) *c = Give(s.f[first], cl);
  if (k) *k = Give(s.f[first + 1], kl);
  return 0;
}

}  // namespace

FAKE_EXPORT int ZRSC_ConnectCard() {
  Log("ZRSC_ConnectCard");
  std::string own = "ZRSC_ConnectCard_" + Stem();
  // A file name may hold characters that do not suit a variable name: "card-2" is looked up as
  // ZRSC_ConnectCard_card_2.
  for (auto& ch : own)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  // The general answer serves as the default, so the one set for this copy wins.
  return fake::Answer(own.c_str(), fake::Answer("ZRSC_ConnectCard", 0));
}

FAKE_EXPORT int ZRSC_GetCertListNumber(int* count) {
  Log("ZRSC_GetCertListNumber");
  *count = static_cast<int>(Load().size());
  return 0;
}

FAKE_EXPORT int ZRSC_GetCertDN(int index, char** dn) {
  auto sets = Load();
  if (index < 0 || index >= static_cast<int>(sets.size())) return -1;
  *dn = reinterpret_cast<char*>(Give(sets[index].dn, nullptr));
  return 0;
}

FAKE_EXPORT int ZRSC_GetCertKeyByIndex(int index, unsigned char** c, int* cl, unsigned char** k, int* kl) {
  return GetPair(index, 0, c, cl, k, kl);
}

FAKE_EXPORT int ZRSC_GetCertKeyByDN(const char* dn, unsigned char** c, int* cl, unsigned char** k, int* kl) {
  if (int a = fake::Answer("ZRSC_GetCertKeyByDN", 0)) return a;
  auto sets = Load();
  for (size_t i = 0; i < sets.size(); ++i)
    if (sets[i].dn == dn) return GetPair(static_cast<int>(i), 0, c, cl, k, kl);
  return -1;
}

FAKE_EXPORT int ZRSC_PutCertKey(const char* dn, const unsigned char* c, int cl, const unsigned char* k, int kl) {
  Log("ZRSC_PutCertKey");
  int r = Scripted("ZRSC_PutCertKey");
  if (r) return r;
  int capacity = fake::Answer("ICCDRV_CAPACITY", -1);
  auto sets = Load();
  // Replacing a stored DN still works on a full card, as it takes no new place. A capacity of -1,
  // the default, means no limit.
  if (capacity >= 0 && !Find(sets, dn) && static_cast<int>(sets.size()) >= capacity) return -1007;
  return Put(dn, c, cl, k, kl, nullptr, 0, 0);
}

FAKE_EXPORT int ZRSC_DeleteCertKeyByIndex(int index) {
  Log("ZRSC_DeleteCertKeyByIndex");
  auto sets = Load();
  if (index < 0 || index >= static_cast<int>(sets.size())) return -1;
  // The sets behind the erased one move down by one, so indexes read earlier no longer fit.
  sets.erase(sets.begin() + index);
  Save(sets);
  return 0;
}

FAKE_EXPORT int ZRSC_DeleteCertKeyByDN(const char* dn) {
  Log("ZRSC_DeleteCertKeyByDN");
  auto sets = Load();
  for (size_t i = 0; i < sets.size(); ++i)
    if (sets[i].dn == dn) {
      sets.erase(sets.begin() + static_cast<long>(i));
      Save(sets);
      return 0;
    }
  return -1;
}

FAKE_EXPORT int ZRSC_GetErrorMsg(int code, char** text) {
  *text = reinterpret_cast<char*>(Give("driver error " + std::to_string(code), nullptr));
  return 0;
}

#if !defined(FAKE_ICCDRV_NOKISA)
FAKE_EXPORT int ZRSC_KISAPutCertKey(const char* dn, const unsigned char* c, int cl, const unsigned char* k, int kl,
                                    const unsigned char* r, int rl, const unsigned char*, int) {
  Log("ZRSC_KISAPutCertKey");
  int a = Scripted("ZRSC_KISAPutCertKey");
  return a ? a : Put(dn, c, cl, k, kl, r, rl, 0);
}

FAKE_EXPORT int ZRSC_KISAGetCertKeyByIndex(int index, unsigned char** c, int* cl, unsigned char** k, int* kl,
                                           unsigned char** r, int* rl, unsigned char** more, int* morel) {
  // This also checks the index, which the second Load below relies on.
  int a = GetPair(index, 0, c, cl, k, kl);
  if (a) return a;
  *r = Give(Load()[index].f[2], rl);
  *more = Give("further", morel);
  return 0;
}

// Only logs the DN and answers a fixed code; the output pointers are left untouched.
FAKE_EXPORT int ZRSC_KISAGetCertKeyByDN(const char* dn, unsigned char**, int*, unsigned char**, int*, unsigned char**,
                                        int*, unsigned char**, int*) {
  Log(std::string("ZRSC_KISAGetCertKeyByDN ") + dn);
  return 7;
}

FAKE_EXPORT int ZRSC_KISAGetCertKeyByDNKm(const char* dn, unsigned char**, int*, unsigned char**, int*,
                                          unsigned char**, int*, unsigned char**, int*) {
  Log(std::string("ZRSC_KISAGetCertKeyByDNKm ") + dn);
  return 8;
}
#endif

#if !defined(FAKE_ICCDRV_NOKISA) && !defined(FAKE_ICCDRV_NOKM)
FAKE_EXPORT int ZRSC_KISAPutCertKeyKm(const char* dn, const unsigned char* c, int cl, const unsigned char* k, int kl,
                                      const unsigned char*, int, const unsigned char*, int) {
  Log("ZRSC_KISAPutCertKeyKm");
  int a = Scripted("ZRSC_KISAPutCertKeyKm");
  // Slot 3 sends the pair to kmcert and kmkey; the two further blocks are not stored.
  return a ? a : Put(dn, c, cl, k, kl, nullptr, 0, 3);
}

FAKE_EXPORT int ZRSC_KISAGetCertKeyByIndexKm(int index, unsigned char** c, int* cl, unsigned char** k, int* kl,
                                             unsigned char** m1, int* m1l, unsigned char** m2, int* m2l) {
  int a = GetPair(index, 3, c, cl, k, kl);
  if (a) return a;
  *m1 = Give("one", m1l);
  *m2 = Give("two", m2l);
  return 0;
}
#endif

#if !defined(FAKE_ICCDRV_NOFREE)
FAKE_EXPORT void ZRSC_Free(void* p) {
  Log("ZRSC_Free");
  std::free(p);
}
#endif
