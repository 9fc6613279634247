// What the file operations (sign, verify, envelope, open) share: the output
// names they build, the stored-name rule, and how a job's result becomes the
// caller's code and text.
#pragma once
#include <NimbraUtil_QM.h>

#include <optional>
#include <string>
#include <string_view>

#include "lang_texts.h"

namespace util {

constexpr size_t kSignOutSize = 8192;   // Do_FileSign's output buffer
constexpr size_t kFileOutSize = 1024;   // Do_FileVerify's and Do_FileEnvelop's output
constexpr size_t kOpenOutSize = 260;    // Do_FileDeEnvelop's output
// FileSessionInfo::certLocation values the jobs branch on.
constexpr int kLocationCsp = 3, kLocationPkcs11 = 8, kLocationCloud = 12;
// Option bits the jobs' option words give the same meaning.
constexpr int kSaveTemp = 0x10, kAskPath = 0x20, kNoDialog = 0x200;
constexpr int kCaption = 1424;                 // the jobs' message boxes
constexpr size_t kOutputListSize = 256 * 260;  // the list jobs' output list (66,560 bytes)
constexpr size_t kMaxPassword = 255;           // a password's characters

// The last component of a Windows path (after its last "\" or "/").
std::string_view FileNameOf(std::string_view path);
// True when the text after the name's last '.' is ext (case ignored).
bool HasExtension(std::string_view path, std::string_view ext);
// A name taken from a received container or archive as one file name: its
// last component; nullopt for an empty name, ".", "..", or a drive prefix.
std::optional<std::string> StoredFileName(std::string_view stored);
// Whether two paths name one file: as the platform resolves them (case,
// separators, "." and "..", links), not as they are spelt.
bool SamePath(std::string_view a, std::string_view b);

// Where a file job writes its output: a fresh file beside the target while the
// job runs, put in place of the target once the job succeeded through the
// whole-file writer (flushed first, the target's mode kept). A job that fails
// removes only that file: never an earlier file of the target's name, nor the
// input. In a folder only the elevation bridge may write, the broker holds the
// fresh file and moves it over the target.
class JobOutput {
 public:
  JobOutput(std::string target, bool bridged);
  ~JobOutput();
  JobOutput(const JobOutput&) = delete;
  JobOutput& operator=(const JobOutput&) = delete;
  // The path the job writes to; empty when no fresh name could be made.
  const std::string& path() const { return writing_; }
  // Puts the job's file in place of the target; false (and nothing changed) when it cannot.
  bool Commit();

 private:
  std::string target_, writing_;
  bool bridged_ = false, done_ = false;
};
// Copies text with its terminator only when it fits size; else out stays empty.
bool PutText(char* out, size_t size, std::string_view text);
// The job's failure as the caller sees it: the progress window's own failure
// (kNoJobWindow) error 147, every code of the job itself with the toolkit's
// reason text. Returns -1.
int JobError(int rv, int* errCode, char* errText);
// The toolkit's reason text of a code, its "%d" filled in.
std::string ReasonText(int rv);
// Reports code (detail in place of its text's "%s") into the caller's
// outputs; gives result.
int FailCode(int code, const char* detail, int* errCode, char* errText, int result = -1);
// Reports the toolkit's code rc with its reason text; gives -1.
int FailReason(int rc, int* errCode, char* errText);
// A file dialog that gave no path: cancelled by the user (-2) or failed (-1),
// reported as such.
int FileDialogFailure(int* errCode, char* errText);
// Tells the session manager a prompt is up, for the object's lifetime.
class PromptNotice {
 public:
  PromptNotice();
  ~PromptNotice();
  PromptNotice(const PromptNotice&) = delete;
  PromptNotice& operator=(const PromptNotice&) = delete;
};
// The listing line of one archive entry, printed.
void WINAPI unzip_list_entry(unsigned long size, unsigned long compressed, unsigned factor, unsigned month,
                             unsigned day, unsigned year, unsigned hour, unsigned minute, char flag, const char* name,
                             const char* method, unsigned long crc, char encrypted);

}  // namespace util
