#include "fixture_cache.h"
#include "test_pki.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "machine_fixture.h"

namespace nimbra::test {
namespace fs = std::filesystem;

namespace {

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += {digits[md[i] >> 4], digits[md[i] & 15]};
  return hex;
}

using nimbra::test::ReadText;

// An exclusive lock on a file, held while the object lives. flock waits for a
// process that is still making the entry; the kernel drops the lock of one that
// died.
class FileLock {
 public:
  explicit FileLock(const fs::path& p) : fd_(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    int rc;
    while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The regular files below dir by relative path, with their bytes.
std::map<fs::path, std::string> Contents(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out[fs::relative(it->path(), dir, ec)] = ReadText(it->path());
  return out;
}

// The ask count of these inputs in this process.
int NextAsk(const std::string& inputs) {
  static std::mutex mu;
  static std::map<std::string, int> asked;
  std::lock_guard<std::mutex> lock(mu);
  return asked[inputs]++;
}

// Whether a kept entry may answer for this program: one kept before the program
// was built came from an older maker.
bool Fresh(const fs::path& entry) {
  std::error_code ec1, ec2;
  auto kept = fs::last_write_time(entry / "key", ec1);
  auto built = fs::last_write_time("/proc/self/exe", ec2);
  return !ec1 && (ec2 || kept >= built);
}

}  // namespace

// Only a run's own cache is used: entries kept by another run (or before a
// rebuild) were made by other makers and with other keys, and a step answered
// from them beside a step made afresh gives material that does not fit
// together (a certificate under another run's CA).
fs::path FixtureCacheDir() {
  const char* env = getenv("NIMBRA_FIXTURE_CACHE");
  if (!env || !*env) return {};
  std::error_code ec;
  return fs::is_directory(env, ec) ? fs::path(env) : fs::path();
}

namespace {

// The step named by key (its inputs and how they are told apart).
bool MadeOnceAs(const std::string& key, const fs::path& dir, const std::function<bool()>& make, std::string* made) {
  const std::string name = Sha256Hex(key);
  if (made) *made = name;
  const fs::path cache = FixtureCacheDir();
  if (cache.empty() || name.empty()) return make();
  FileLock lock(cache / (name + ".lock"));
  if (!lock.held()) return make();

  const fs::path entry = cache / name;
  std::error_code ec;
  if (fs::is_directory(entry, ec)) {
    // Another key under this name (a hash collision) is left alone: made here, not kept.
    if (ReadText(entry / "key") != key) return make();
    if (Fresh(entry)) {
      fs::create_directories(dir, ec);
      fs::copy(entry / "files", dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      if (!ec) return true;
    }
  }

  auto before = Contents(dir);
  if (!make()) return false;
  // Kept in a fresh folder that becomes the entry in one rename: an entry is whole or absent.
  const fs::path tmp = cache / (name + ".tmp");
  fs::remove_all(tmp, ec);
  bool kept = fs::create_directories(tmp / "files", ec);
  for (const auto& [rel, bytes] : Contents(dir)) {
    auto was = before.find(rel);
    if (!kept || (was != before.end() && was->second == bytes)) continue;
    fs::create_directories((tmp / "files" / rel).parent_path(), ec);
    kept = !ec && fs::copy_file(dir / rel, tmp / "files" / rel, ec);
  }
  if (kept) kept = static_cast<bool>(std::ofstream(tmp / "key", std::ios::binary) << key);
  if (kept) {
    fs::remove_all(entry, ec);
    fs::rename(tmp, entry, ec);
  }
  if (!kept || ec) fs::remove_all(tmp, ec);
  return true;
}

}  // namespace

bool MadeOnce(const std::string& inputs, const fs::path& dir, const std::function<bool()>& make, std::string* made) {
  return MadeOnceAs(inputs + "\n#" + std::to_string(NextAsk(inputs)), dir, make, made);
}

bool MadeOnceAfter(const std::string& inputs, const fs::path& dir, const std::function<bool()>& make,
                   std::string* made) {
  return MadeOnceAs(inputs + "\n#after", dir, make, made);
}

}  // namespace nimbra::test
