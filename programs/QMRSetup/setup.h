// The setup program's work: options, the install with its rollback, the
// uninstall, and the helpers they share (messages, progress, trees,
// registration, the uninstall entry).
#pragma once
#include <plat/base.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmrsetup {

struct Options {
  bool silent = false;     // "-s"
  bool uninstall = false;  // "-ui"
  bool full = false;       // "-i c"
};
// Substring tests on the whole command-line text.
Options ReadOptions(std::string_view command_line);

// A table row "X.dll" is the module file that stands for it here ("libX.so");
// every other row is a file by that name.
std::string ModuleFile(std::string_view row);

// The program-files folder as one that exists (created when missing), else empty.
std::string EnsureProgramFilesDir();

// One value of an earlier uninstall entry: name, type and bytes.
struct UninstallValue {
  std::string name;
  DWORD type = 0;
  std::string bytes;
};

class Setup {
 public:
  explicit Setup(Options options);
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup();

  // Options, start checks, install or uninstall: the exit code.
  int Run();

  // -1 when the uninstall key can be neither opened nor created, else 0.
  int BeforeInstall(const std::string& dir);
  // Registration of one control: 0, -1 when the library does not load, else
  // the failing result (a missing entry point counts as failing).
  // Unregistering answers 0 whenever the library loaded.
  int Register(int unregister, const std::string& library);
  // 0 write / 1 remove; see the uninstall entry.
  int RegisterUninstallInformation(int remove, const std::string& dir);
  void UnInstall(int show_final);
  void SetupProgress(HWND dlg, int uninstall, int step);
  // What the box returns; for code 20 1 for OK and 0 for Cancel.
  int SetupMessage(int code, const char* file);
  // False when a folder of the tree could not be listed (a missing source).
  bool CopyTree(const std::string& source, const std::string& target);
  void DeleteTree(const std::string& dir_with_slash, int flags);
  bool OlderEditionPresent(int edition);

  HWND Dialog() const { return dialog_; }
  void CreateProgressDialog();
  void CloseProgressDialog();

 private:
  int Install();
  int Rollback();
  // Copies with the retry question; false when the user cancelled.
  bool CopyWithRetry(const std::string& from, const std::string& to, bool make_writable);
  std::string Here() const;

  // What this run changed, so that a rollback undoes that and no more: files
  // it replaced or removed (kept beside them until the run ends), files and
  // folders it created, controls it registered anew, the uninstall entry when
  // it made it.
  struct Journal {
    std::vector<std::pair<std::string, std::string>> kept;  // the file, its copy as it was
    std::vector<std::string> created_files, created_dirs, registered;
    bool uninstall_entry = false;
    // An earlier entry's values as they were, once the run is about to write over it.
    std::optional<std::vector<UninstallValue>> earlier_entry;
  };
  // Before a file is written over: keeps what is there, or notes the file as new.
  void NoteWrite(const std::string& path);
  // Removes a file of an older edition, kept until the run ends.
  void RemoveKept(const std::string& path);
  bool MakeDirNoted(const std::string& path);
  // The run succeeded: the kept copies go.
  void DropKept();
  Journal journal_;

  Options options_;
  bool korean_;
  std::string pf_, maker_, d_, q_;
  HWND dialog_ = 0;
  std::string step_text_;  // the step text shown, kept between steps
};

}  // namespace qmrsetup
