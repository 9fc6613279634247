#include <plat/replace.h>
#include <plat/trace.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace plat {

namespace {

std::atomic<bool> g_fault_on{false};
std::mutex g_fault_mutex;
WriteFault g_fault;
unsigned g_fault_writes = 0;
unsigned g_fault_reads = 0;
unsigned g_fault_renames = 0;
long long g_fault_bytes = 0;

// A name beside the target that no other writer picks.
std::string ReplaceSiblingName(const char* kind) {
  static std::atomic<unsigned> counter{0};
  return ".~" + std::to_string(getpid()) + "." + std::to_string(++counter) + kind;
}

// The process that made a sibling, from its name ".~<pid>.<n><suffix>"; 0 for
// any other name.
pid_t SiblingOwner(const char* name, std::string_view suffix) {
  const char* p = name;
  if (p[0] != '.' || p[1] != '~') return 0;
  p += 2;
  long long pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && pid < (1LL << 31)) pid = pid * 10 + (*p++ - '0');
  if (p == digits || *p++ != '.' || pid <= 0 || pid >= (1LL << 31)) return 0;
  digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits || std::string_view(p) != suffix) return 0;
  return pid_t(pid);
}
pid_t TmpSiblingOwner(const char* name) { return SiblingOwner(name, ".tmp"); }
pid_t IntentOwner(const char* name) { return SiblingOwner(name, ".intent"); }

// The hooks of the write-fault seam, when set.
WriteFault SeamHooks() {
  WriteFault hooks;
  if (!g_fault_on.load(std::memory_order_acquire)) return hooks;
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  hooks.after_written = g_fault.after_written;
  hooks.after_swapped = g_fault.after_swapped;
  return hooks;
}

// Writes the pieces to a fresh descriptor and flushes them; 0 or errno.
int ReplaceWriteFlushed(int fd, const std::vector<std::span<const uint8_t>>& pieces) {
  for (auto piece : pieces) {
    size_t off = 0;
    while (off < piece.size()) {
      int seam = 0;
      size_t allowed = WriteAllowance(piece.size() - off, &seam);
      if (allowed == 0) return seam ? seam : EIO;
      ssize_t n = ::write(fd, piece.data() + off, allowed);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      off += size_t(n);
    }
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Copies the rest of an open file to a fresh descriptor and flushes it; 0 or
// errno. copy_file_range keeps the bytes in the kernel; where it cannot (another
// file system, a pipe) a bounded buffer does.
int ReplaceCopyFlushed(int in, int out) {
  bool kernel = true;
  char buf[65536];
  for (;;) {
    int seam = 0;
    size_t allowed = WriteAllowance(kernel ? size_t(1) << 30 : sizeof buf, &seam);
    if (allowed == 0) return seam ? seam : EIO;
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, allowed, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      kernel = false;
      continue;
    }
    ssize_t n = ::read(in, buf, std::min(allowed, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      off += w;
    }
  }
  return ::fsync(out) == 0 ? 0 : errno;
}

struct ReplaceStage {
  std::string tmp;      // the new content, until it is swapped in; the old one after
  bool had_old = false;
  bool exchanged = false;  // tmp holds the old file (else it went to backup)
  std::string backup;   // the old file, when the folder cannot exchange names
  std::string kept;     // the sibling holding an old file that could not go back
};

// A rename of the writer (renameat2 with flags, renameat without): 0, or -1
// with errno set; the write-fault seam may fail it.
int ReplaceRename(int dir, const char* from, const char* to, unsigned flags = 0) {
  int seam = 0;
  if (RenameFaultNow(&seam)) {
    errno = seam;
    return -1;
  }
  return flags ? renameat2(dir, from, dir, to, flags) : renameat(dir, from, dir, to);
}

// Puts the new file in place of the old; the old stays reachable to undo.
int ReplaceSwapIn(const WholeFile& f, ReplaceStage& s) {
  if (!s.had_old) {
    if (ReplaceRename(f.dir, s.tmp.c_str(), f.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st;
    if (fstatat(f.dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ReplaceRename(f.dir, s.tmp.c_str(), f.name.c_str()) == 0 ? 0 : errno;
  }
  if (ReplaceRename(f.dir, s.tmp.c_str(), f.name.c_str(), RENAME_EXCHANGE) == 0) {
    s.exchanged = true;
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No exchange on this file system: the old file steps aside first.
  s.backup = ReplaceSiblingName(".old");
  if (ReplaceRename(f.dir, f.name.c_str(), s.backup.c_str()) != 0) {
    s.backup.clear();
    return errno;
  }
  if (ReplaceRename(f.dir, s.tmp.c_str(), f.name.c_str()) != 0) {
    int e = errno;
    // The old file stays where it stepped aside when it cannot go back.
    if (ReplaceRename(f.dir, s.backup.c_str(), f.name.c_str()) != 0) s.kept = s.backup;
    s.backup.clear();
    return e;
  }
  return 0;
}

// An old file that cannot go back is moved to a name no sweep takes (".kept")
// when the folder lets it move, else it keeps the temporary's; its name.
std::string KeepAside(int dir, const std::string& tmp) {
  const std::string kept = ReplaceSiblingName(".kept");
  return ReplaceRename(dir, tmp.c_str(), kept.c_str(), RENAME_NOREPLACE) == 0 ? kept : tmp;
}

// Puts back what an earlier file's swap changed; an old file that cannot go
// back keeps a sibling's name (s.kept), never removed.
void ReplaceSwapBack(const WholeFile& f, ReplaceStage& s) {
  if (!s.had_old) {
    unlinkat(f.dir, f.name.c_str(), 0);
  } else if (s.exchanged) {
    if (ReplaceRename(f.dir, s.tmp.c_str(), f.name.c_str(), RENAME_EXCHANGE) != 0) {
      s.kept = KeepAside(f.dir, s.tmp);
      s.tmp.clear();
    }
  } else {
    if (ReplaceRename(f.dir, s.backup.c_str(), f.name.c_str()) != 0) s.kept = s.backup;
    s.backup.clear();
  }
}

// Writes every new content beside its target, flushed and with its mode (the
// stages name the siblings); false with where it stopped. The caller removes
// what was written.
bool WriteAside(std::span<const WholeFile> files, std::vector<ReplaceStage>& stages, ReplaceFailure& fail) {
  for (size_t i = 0; i < files.size(); ++i) {
    const WholeFile& f = files[i];
    struct stat st;
    stages[i].had_old = fstatat(f.dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A new file that holds no secret is created as open(2) makes it, under
    // the umask; every other content is the user's alone while it is written
    // and gets its mode (the old file's, or 0600) once it is whole.
    const bool as_created = !stages[i].had_old && !f.secret;
    if (!f.written.empty()) {
      stages[i].tmp = f.written;
      int e = ::fsync(f.from) == 0 ? 0 : errno;
      if (e == 0 && !as_created && fchmod(f.from, stages[i].had_old ? (st.st_mode & 07777) : 0600) != 0) e = errno;
      if (e != 0) {
        fail = {e, i, true, {}};
        return false;
      }
      continue;
    }
    // A name taken already (left by an earlier process of the same id) is passed over.
    std::string tmp;
    int fd = -1;
    for (int tries = 0; tries < 8 && fd < 0; ++tries) {
      tmp = ReplaceSiblingName(".tmp");
      fd = openat(f.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  as_created ? mode_t(f.new_mode & 0777) : mode_t(0600));
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      fail = {errno, i, false, {}};
      return false;
    }
    stages[i].tmp = tmp;
    int e = f.from >= 0 ? ReplaceCopyFlushed(f.from, fd) : ReplaceWriteFlushed(fd, f.pieces);
    if (e == 0 && !as_created && fchmod(fd, stages[i].had_old ? (st.st_mode & 07777) : 0600) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
      fail = {e, i, true, {}};
      return false;
    }
  }
  return true;
}

// The intent record of a change of several files: its first line, then three
// lines per file (its name, the sibling with its new content, the sibling with
// its old content or an empty line for a file that was not there), then "end".
constexpr std::string_view kIntentFirst = "whole files together 1";
constexpr std::string_view kIntentEnd = "end";
// An intent is small: more than this is not one of ours.
constexpr size_t kIntentMax = 65536;

struct IntentFile {
  std::string name, fresh, old;
};

// The text of an intent, up to kIntentMax bytes; none when it cannot be read.
std::optional<std::string> ReadSmall(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off_t(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, size_t(n));
    if (text.size() > kIntentMax) return std::nullopt;
  }
}

// The files of an intent's text; complete is false when its writer stopped
// before its end (then no file had moved). Names seen so far are kept either way.
std::vector<IntentFile> ParseIntent(std::string_view text, bool& complete) {
  complete = false;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a line without its end was cut
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  std::vector<IntentFile> files;
  if (lines.empty() || lines[0] != kIntentFirst) return files;
  size_t i = 1;
  for (; i + 1 < lines.size() && i + 3 <= lines.size(); i += 3) {
    if (lines[i].empty() || lines[i + 1].empty()) return files;
    files.push_back({std::string(lines[i]), std::string(lines[i + 1]), std::string(lines[i + 2])});
  }
  complete = i + 1 == lines.size() && lines[i] == kIntentEnd && text.empty();
  return files;
}

std::string IntentText(std::span<const WholeFile> files, const std::vector<ReplaceStage>& stages,
                       const std::vector<std::string>& olds) {
  std::string t(kIntentFirst);
  t += '\n';
  for (size_t i = 0; i < files.size(); ++i) t += files[i].name + '\n' + stages[i].tmp + '\n' + olds[i] + '\n';
  t += kIntentEnd;
  t += '\n';
  return t;
}

// An intent of this folder opened by name: a regular file of ours with one name.
int OpenIntent(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The names of the intents in the folder.
std::vector<std::string> IntentNames(int dir) {
  std::vector<std::string> names;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return names;
  }
  while (const dirent* e = ::readdir(d))
    if (IntentOwner(e->d_name) > 0) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// Every sibling an intent of the folder names: the only copies of old files
// or the new files of a change still to be settled.
std::unordered_set<std::string> NamedByIntents(int dir) {
  std::unordered_set<std::string> named;
  for (const std::string& name : IntentNames(dir)) {
    const int fd = OpenIntent(dir, name.c_str());
    if (fd < 0) continue;
    auto text = ReadSmall(fd);
    ::close(fd);
    if (!text) continue;
    bool complete = false;
    for (const IntentFile& f : ParseIntent(*text, complete)) {
      named.insert(f.fresh);
      if (!f.old.empty()) named.insert(f.old);
    }
  }
  return named;
}

bool SiblingExists(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Puts every file of a change back as it was: an old content takes its name
// again, a file that was not there goes, and every new content not in place
// goes. True when every file is as it was.
bool UndoChange(int dir, const std::vector<IntentFile>& files) {
  bool ok = true;
  for (const IntentFile& f : files) {
    if (SiblingExists(dir, f.fresh)) {
      // Never moved: the file is as it was.
      if (unlinkat(dir, f.fresh.c_str(), 0) != 0) ok = false;
      if (!f.old.empty() && unlinkat(dir, f.old.c_str(), 0) != 0 && errno != ENOENT) ok = false;
    } else if (!f.old.empty()) {
      if (SiblingExists(dir, f.old) && ReplaceRename(dir, f.old.c_str(), f.name.c_str()) != 0) ok = false;
    } else if (unlinkat(dir, f.name.c_str(), 0) != 0 && errno != ENOENT) {
      ok = false;  // the new file took the name of one that was not there
    }
  }
  return ok && ::fsync(dir) == 0;
}

// A copy of the file's content beside it, flushed, with the file's mode: 0 and
// its name, or errno.
int CopyAside(int dir, const std::string& name, std::string& copy) {
  const int in = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return EINVAL;
  }
  int out = -1;
  for (int tries = 0; tries < 8 && out < 0; ++tries) {
    copy = ReplaceSiblingName(".tmp");
    out = openat(dir, copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    const int e = errno;
    ::close(in);
    copy.clear();
    return e;
  }
  int e = ReplaceCopyFlushed(in, out);
  if (e == 0 && fchmod(out, st.st_mode & 07777) != 0) e = errno;
  if (::close(out) != 0 && e == 0) e = errno;
  ::close(in);
  return e;
}

}  // namespace

void SweepStaleSiblings(int dir) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  const pid_t self = getpid();
  const std::unordered_set<std::string> named = NamedByIntents(dir);
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = TmpSiblingOwner(e->d_name);
    if (owner > 0 && named.count(e->d_name)) continue;
    // Only a writer that is gone: kill(0) fails with ESRCH for no process at
    // all (a zombie, or a process of another user, still counts as there).
    if (owner <= 0 || owner == self || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != geteuid())
      continue;
    stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    if (unlinkat(dir, name.c_str(), 0) == 0) PLAT_TRACE("base", "removed %s, left by a writer that is gone", name.c_str());
  }
}

ReplaceFailure ReplaceWholeAt(std::span<const WholeFile> files) {
  // What a killed writer left beside these files goes first. A change of
  // several files left unfinished is undone before this write, or its later
  // undo would put its old file back over what is written now.
  std::vector<int> swept;
  for (const auto& f : files) {
    if (std::find(swept.begin(), swept.end(), f.dir) != swept.end()) continue;
    swept.push_back(f.dir);
    SettleIntents(f.dir);
    SweepStaleSiblings(f.dir);
  }
  std::vector<ReplaceStage> stages(files.size());
  auto cleanup = [&] {
    for (size_t i = 0; i < files.size(); ++i) {
      if (!stages[i].tmp.empty()) unlinkat(files[i].dir, stages[i].tmp.c_str(), 0);
      if (!stages[i].backup.empty()) unlinkat(files[i].dir, stages[i].backup.c_str(), 0);
    }
  };
  // The old files a failed swap could not put back, for the caller to hear.
  auto kept = [&](ReplaceFailure r) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (stages[i].kept.empty()) continue;
      PLAT_TRACE("base", "replace of %s failed; its old content is kept as %s", files[i].name.c_str(),
                 stages[i].kept.c_str());
      r.kept.push_back({i, stages[i].kept});
    }
    return r;
  };
  // Every new content is written and flushed before any old file moves.
  ReplaceFailure aside;
  if (!WriteAside(files, stages, aside)) {
    cleanup();
    return aside;
  }
  const WriteFault hooks = SeamHooks();
  if (hooks.after_written) hooks.after_written();
  for (size_t i = 0; i < files.size(); ++i) {
    if (int e = ReplaceSwapIn(files[i], stages[i])) {
      for (size_t j = i; j-- > 0;) ReplaceSwapBack(files[j], stages[j]);
      cleanup();
      return kept({e, i, false, {}});
    }
    if (!stages[i].exchanged) stages[i].tmp.clear();
    if (hooks.after_swapped) hooks.after_swapped(i);
  }
  cleanup();  // what is left aside now is the old content
  std::vector<int> synced;
  for (const auto& f : files) {
    if (std::find(synced.begin(), synced.end(), f.dir) != synced.end()) continue;
    synced.push_back(f.dir);
    ::fsync(f.dir);
  }
  return {};
}

ReplaceFailure ReplaceTogetherAt(int dir, std::span<const WholeFile> files) {
  // An unfinished change is undone first, never left to undo this one later.
  SettleIntents(dir);
  SweepStaleSiblings(dir);
  std::vector<ReplaceStage> stages(files.size());
  std::vector<std::string> olds(files.size());
  std::string intent;
  int intent_fd = -1;
  auto cleanup = [&] {
    for (size_t i = 0; i < files.size(); ++i) {
      if (!stages[i].tmp.empty()) unlinkat(dir, stages[i].tmp.c_str(), 0);
      if (!olds[i].empty()) unlinkat(dir, olds[i].c_str(), 0);
    }
    if (!intent.empty()) unlinkat(dir, intent.c_str(), 0);
    if (intent_fd >= 0) ::close(intent_fd);
  };
  for (const auto& f : files) {
    if (f.dir != dir || f.name.find('\n') != std::string::npos || f.name.empty()) return {EINVAL, 0, false, {}};
  }
  ReplaceFailure aside;
  if (!WriteAside(files, stages, aside)) {
    cleanup();
    return aside;
  }
  // The old contents stay aside until the change is whole: the way back
  // needs no rename of the writer that may be failing.
  for (size_t i = 0; i < files.size(); ++i) {
    if (!stages[i].had_old) continue;
    if (int e = CopyAside(dir, files[i].name, olds[i])) {
      cleanup();
      return {e, i, true, {}};
    }
  }
  const WriteFault hooks = SeamHooks();
  if (hooks.after_written) hooks.after_written();
  // The intent is locked from its making until it goes: whoever finds it
  // unlocked finds a writer that is gone.
  for (int tries = 0; tries < 8 && intent_fd < 0; ++tries) {
    intent = ReplaceSiblingName(".intent");
    intent_fd = openat(dir, intent.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (intent_fd < 0 && errno != EEXIST) break;
  }
  if (intent_fd < 0) {
    const int e = errno;
    intent.clear();
    cleanup();
    return {e, 0, true, {}};
  }
  const std::string text = IntentText(files, stages, olds);
  int e = ::flock(intent_fd, LOCK_EX) == 0 ? 0 : errno;
  if (e == 0)
    e = ReplaceWriteFlushed(intent_fd, {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
  if (e == 0 && ::fsync(dir) != 0) e = errno;
  if (e != 0) {
    cleanup();
    return {e, 0, true, {}};
  }
  std::vector<IntentFile> change;
  for (size_t i = 0; i < files.size(); ++i) change.push_back({files[i].name, stages[i].tmp, olds[i]});
  // A failure from here on is undone from the intent; the intent stays for
  // the next opener when the way back fails too.
  auto undo = [&](int error, size_t at) -> ReplaceFailure {
    if (UndoChange(dir, change) && unlinkat(dir, intent.c_str(), 0) == 0) {
      intent.clear();
      ::fsync(dir);
      cleanup();
      return {error, at, false, {}};
    }
    PLAT_TRACE("base", "change of %s not whole; %s undoes it at the next open", files[0].name.c_str(), intent.c_str());
    ::close(intent_fd);
    return {error, at, false, {}};
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (ReplaceRename(dir, stages[i].tmp.c_str(), files[i].name.c_str()) != 0) return undo(errno, i);
    if (hooks.after_swapped) hooks.after_swapped(i);
  }
  // Every file is in place: the change holds once its intent is gone.
  if (::fsync(dir) != 0 || unlinkat(dir, intent.c_str(), 0) != 0) return undo(errno ? errno : EIO, files.size() - 1);
  intent.clear();
  ::fsync(dir);
  for (auto& st : stages) st.tmp.clear();
  cleanup();
  return {};
}

void SettleIntents(int dir) {
  for (const std::string& name : IntentNames(dir)) {
    const int fd = OpenIntent(dir, name.c_str());
    if (fd < 0) continue;
    // A live writer holds its intent until it is done with it.
    struct stat held, now;
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0 ||
        fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev) {
      ::close(fd);
      continue;
    }
    auto text = ReadSmall(fd);
    bool complete = false;
    const std::vector<IntentFile> change = text ? ParseIntent(*text, complete) : std::vector<IntentFile>{};
    if (!text) {
      ::close(fd);
      continue;
    }
    if (!complete) {
      // Its writer stopped while writing it, before any file moved; the
      // siblings it wrote are swept once it is gone.
      const pid_t owner = IntentOwner(name.c_str());
      if (owner != getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) unlinkat(dir, name.c_str(), 0);
      ::close(fd);
      continue;
    }
    if (UndoChange(dir, change) && unlinkat(dir, name.c_str(), 0) == 0) {
      ::fsync(dir);
      PLAT_TRACE("base", "undid the unfinished change of %s left by %s", change.empty() ? "" : change[0].name.c_str(),
                 name.c_str());
    }
    ::close(fd);
  }
}

void SetWriteFaultForTest(const WriteFault& fault) {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  g_fault = fault;
  g_fault_writes = 0;
  g_fault_reads = 0;
  g_fault_renames = 0;
  g_fault_bytes = 0;
  g_fault_on.store(true, std::memory_order_release);
}

void ClearWriteFaultForTest() {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  g_fault_on.store(false, std::memory_order_release);
  g_fault = WriteFault{};
}

size_t WriteAllowance(size_t want, int* error) {
  if (!g_fault_on.load(std::memory_order_acquire)) return want;
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  ++g_fault_writes;
  if (g_fault.disk_full || (g_fault.fail_nth_write && g_fault_writes == g_fault.fail_nth_write)) {
    *error = g_fault.disk_full ? ENOSPC : EIO;
    return 0;
  }
  if (g_fault.fail_after_bytes >= 0) {
    long long left = g_fault.fail_after_bytes - g_fault_bytes;
    if (left <= 0) {
      *error = ENOSPC;
      return 0;
    }
    want = std::min<size_t>(want, size_t(left));
  }
  g_fault_bytes += (long long)want;
  return want;
}

bool RenameFaultNow(int* error) {
  if (!g_fault_on.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  if (!g_fault.fail_renames_from || ++g_fault_renames < g_fault.fail_renames_from) return false;
  *error = EIO;
  return true;
}

bool ReadFaultNow(int* error) {
  if (!g_fault_on.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  if (!g_fault.fail_nth_read || ++g_fault_reads != g_fault.fail_nth_read) return false;
  *error = EIO;
  return true;
}

}  // namespace plat
