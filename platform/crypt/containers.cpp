// Key containers on disk: one owner-only file per container in its provider's
// folder, named by a digest of the container's name (caller text never
// becomes a path), replaced whole on every change.
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <plat/hostio.h>
#include <plat/machine.h>
#include <plat/replace.h>

#include "crypt_internal.h"

namespace fs = std::filesystem;

namespace plat::crypt {
namespace {

constexpr char kMagic[4] = {'N', 'K', 'C', '1'};
constexpr size_t kMaxField = 1u << 20;

fs::path FileOf(const fs::path& folder, std::string_view name) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), md);
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : md) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return folder / (s + ".key");
}

template <class Vec>
bool ReadField(ByteReader& r, Vec& out) {
  uint32_t n = 0;
  ByteView v;
  if (!r.U32LE(n) || n > kMaxField || !r.Bytes(n, v)) return false;
  out.assign(v.begin(), v.end());
  return true;
}

// A container's bytes, or nullopt with *error its errno (ENOENT: there is none).
std::optional<SecureBytes> ReadContainerFile(const fs::path& p, int* error) {
  return ReadHostSecretChecked(p, 4 * kMaxField, error);
}

}  // namespace

std::optional<Container> ParseContainer(ByteView bytes) {
  ByteReader r(bytes);
  Container c;
  ByteView magic;
  uint16_t name_len = 0;
  ByteView name;
  if (!r.Bytes(4, magic) || !std::equal(magic.begin(), magic.end(), kMagic) || !r.U64LE(c.created) ||
      !r.U16LE(name_len) || !r.Bytes(name_len, name))
    return std::nullopt;
  c.name.assign(name.begin(), name.end());
  for (auto& s : c.slots) {
    uint8_t present = 0, exportable = 0;
    if (!r.U8(present) || present > 1) return std::nullopt;
    if (!present) continue;
    s.present = true;
    if (!r.U8(exportable) || !ReadField(r, s.key) || !ReadField(r, s.cert) || !ReadField(r, s.vid) ||
        s.vid.size() > kMaxVid)
      return std::nullopt;
    s.exportable = exportable != 0;
  }
  if (!r.empty()) return std::nullopt;
  return c;
}

SecureBytes SerializeContainer(const Container& c) {
  SecureBytes out;
  ByteWriter<SecureBytes> w(out);
  w.Bytes(kMagic, 4);
  w.U64LE(c.created);
  w.U16LE(uint16_t(c.name.size()));
  w.Text(c.name);
  for (const auto& s : c.slots) {
    w.U8(s.present ? 1 : 0);
    if (!s.present) continue;
    w.U8(s.exportable ? 1 : 0);
    w.U32LE(uint32_t(s.key.size()));
    w.Bytes(s.key.data(), s.key.size());
    w.U32LE(uint32_t(s.cert.size()));
    w.Bytes(s.cert.data(), s.cert.size());
    w.U32LE(uint32_t(s.vid.size()));
    w.Bytes(s.vid.data(), s.vid.size());
  }
  return out;
}

bool WriteSecretFile(const fs::path& p, ByteView bytes) {
  // Through the whole-file writer: flushed before it takes the name, the user's
  // alone while written, the folder flushed after.
  int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  WholeFile f;
  f.dir = dir;
  f.name = p.filename().string();
  f.secret = true;
  if (!bytes.empty()) f.pieces.push_back(bytes);
  const int e = ReplaceWholeAt(std::span<const WholeFile>(&f, 1)).error;
  ::close(dir);
  errno = e;
  return e == 0;
}

std::optional<Container> LoadContainer(const fs::path& folder, std::string_view name, ContainerRead* read) {
  ContainerRead how;
  std::optional<Container> c;
  auto bytes = ReadContainerFile(FileOf(folder, name), &how.error);
  if (!bytes) {
    how.state = how.error == ENOENT ? ContainerRead::kNone : ContainerRead::kUnreadable;
  } else {
    c = ParseContainer(*bytes);
    // A file that does not parse, or that holds another name's container (a
    // digest collision), is there all the same: it is never taken for none.
    if (!c || c->name != name) {
      c.reset();
      how.state = ContainerRead::kUnparsable;
    }
  }
  if (read) *read = how;
  return c;
}

bool SaveContainer(const fs::path& folder, const Container& c) {
  Container copy_created = c;
  SecureBytes bytes;
  if (c.created == 0) {
    copy_created.created = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    bytes = SerializeContainer(copy_created);
  } else {
    bytes = SerializeContainer(c);
  }
  return WriteSecretFile(FileOf(folder, c.name), bytes);
}

fs::path ContainersLockFile() { return MachineLockFile("keys"); }

DWORD EditContainer(const fs::path& folder, std::string_view name, const std::function<DWORD(Container&)>& change) {
  HostFileLock lock(ContainersLockFile());
  if (!lock.held()) return NTE_FAIL;
  auto c = LoadContainer(folder, name);
  if (!c) return NTE_BAD_KEYSET;
  if (DWORD refused = change(*c)) return refused;
  return SaveContainer(folder, *c) ? 0 : NTE_FAIL;
}

namespace {

// A save killed midway leaves a copy of the container (its keys) beside it:
// a delete or a listing of the keys clears what a gone writer left.
void SweepKeyFolder(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  SweepStaleSiblings(dir);
  ::close(dir);
}

}  // namespace

bool DeleteContainer(const fs::path& folder, std::string_view name) {
  SweepKeyFolder(folder);
  return ::unlink(FileOf(folder, name).c_str()) == 0;
}

std::vector<std::string> ListContainers(const fs::path& folder) {
  SweepKeyFolder(folder);
  std::vector<std::pair<uint64_t, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".key" || !it->is_regular_file()) continue;
    int e = 0;
    auto bytes = ReadContainerFile(it->path(), &e);
    if (!bytes) continue;
    if (auto c = ParseContainer(*bytes)) found.emplace_back(c->created, c->name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

}  // namespace plat::crypt
