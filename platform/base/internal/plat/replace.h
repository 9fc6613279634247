// Replacing files whole: new content goes to a temporary sibling, is flushed
// and renamed over its target, so a file that existed is the old one or the
// new one after any failure, never a cut one. Several files are swapped in as
// one entry and put back together when a step fails. Also the write-fault
// seam that tests turn on to stand for a full disk or a failing medium.
#pragma once
#include <plat/base.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plat {

// One file of an entry: its folder (an open descriptor, already judged by the
// caller), its name there, and its new content in pieces.
struct WholeFile {
  int dir = -1;
  std::string name;
  std::vector<std::span<const uint8_t>> pieces;
  // Or the content is the rest of this open file (pieces unused), copied in
  // the kernel where it can, so a large file is never held in memory whole.
  int from = -1;
  // Or the content is already written, to this sibling in dir (from: a
  // descriptor of it): it is flushed, given its mode and renamed in, and it is
  // gone afterwards whatever the outcome.
  std::string written;
  // A file that exists keeps its own mode. A new one is the user's alone
  // (0600) whatever the umask when it holds a key or another secret; else it
  // has what open(2) gives a new file under the umask (0666 less the umask).
  bool secret = false;
  // What a new file that holds no secret is created with, before the umask.
  unsigned new_mode = 0666;
};

// An old file that a failed replace could not put back: its content is under
// this sibling's name in the folder of files[index], kept there.
struct KeptOld {
  size_t index = 0;
  std::string sibling;
};

// Where a replace stopped: errno (0 on success), the file it was at, and
// whether it was writing content (a full disk, a medium error) or placing files.
struct ReplaceFailure {
  int error = 0;
  size_t index = 0;
  bool writing = false;
  // Old files that could not be put back after the failure (empty when every
  // file is as it was).
  std::vector<KeptOld> kept;
};

// Writes every file aside, then swaps each in; a failure at any step removes
// the temporaries and puts every file back as it was (an old one restored, a new
// one removed). An old file that cannot be put back is never removed: it stays
// under its sibling's name and is named in the failure (and traced). The
// folders are flushed once all are in place.
PLAT_CXX ReplaceFailure ReplaceWholeAt(std::span<const WholeFile> files);

// Replaces files of one folder (dir) as one change that also holds across a
// crash and a rename that fails midway. Before any file moves, every old
// content is copied aside and an intent record naming the new and the old
// siblings is put on the medium (".~<pid>.<n>.intent", locked while its writer
// works on it); it goes only when every file is in place. A failure that
// cannot put every file back leaves the intent, and SettleIntents of the next
// writer or reader undoes the change from it.
PLAT_CXX ReplaceFailure ReplaceTogetherAt(int dir, std::span<const WholeFile> files);

// Undoes the changes of ReplaceTogetherAt in dir that their writer left (it
// was killed, or a rename failed and the way back too): each file gets its old
// content again, what the writer made new goes, and then the intent. A live
// writer's intent is waited for, never touched. Both writers above settle each
// folder they write in first.
PLAT_CXX void SettleIntents(int dir);

// Removes from the folder the temporary siblings (".~<pid>.<n>.tmp") that a
// writer killed midway left, those whose process is gone: such a sibling holds
// a new or an old content (a key, for a key's file) that nobody will put in
// place or remove. A live writer's siblings, files of another owner or with
// other links, and the ".old" siblings (on a folder without name exchange, one
// may be the only copy of a file) stay, and so does every sibling an intent
// record of ReplaceTogetherAt names. ReplaceWholeAt sweeps each folder it
// writes in; stores that delete their files without writing sweep too.
PLAT_CXX void SweepStaleSiblings(int dir);

// The write-fault seam: off unless a test sets it, counted from when it is set.
struct WriteFault {
  unsigned fail_nth_write = 0;  // the Nth write from now fails (1: the next one); 0: none
  long long fail_after_bytes = -1;  // this many bytes go through, then writes fail; -1: no limit
  bool disk_full = false;  // every write fails
  // The Nth read of an open file (ReadFile) from now fails with EIO, as a
  // medium that fails midway through a file: 0, none.
  unsigned fail_nth_read = 0;
  // The Nth rename of the whole-file writer from now, and every one after it,
  // fails with EIO (a medium gone read-only midway): 0, none.
  unsigned fail_renames_from = 0;
  // Called by the whole-file writer once every new content is written aside
  // and flushed, before any file moves: a test stops (or kills) a writer
  // there. Null: none.
  void (*after_written)() = nullptr;
  // Called after each file of the set is in place (index: its position), before
  // the next one moves: a test holds a writer between two files of an entry.
  void (*after_swapped)(size_t index) = nullptr;
};
PLAT_CXX void SetWriteFaultForTest(const WriteFault& fault);
PLAT_CXX void ClearWriteFaultForTest();
// How many of want bytes a write may put now; 0 with *error set (ENOSPC) when
// the seam fails it. Without the seam: want, at the cost of one atomic load.
PLAT_CXX size_t WriteAllowance(size_t want, int* error);
// Whether the seam fails this read, with *error set (EIO). Without the seam:
// false, at the cost of one atomic load.
PLAT_CXX bool ReadFaultNow(int* error);
// Whether the seam fails this rename, with *error set (EIO). Without the seam:
// false, at the cost of one atomic load.
PLAT_CXX bool RenameFaultNow(int* error);

}  // namespace plat
