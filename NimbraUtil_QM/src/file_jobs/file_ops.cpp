// The names and result texts the file operations share.
#include "file_ops.h"

#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/text.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>

#include <atomic>

#include <cstdio>
#include <cstring>

#include "file_jobs.h"

namespace util {

std::string_view FileNameOf(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool HasExtension(std::string_view path, std::string_view ext) {
  std::string_view name = FileNameOf(path);
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && plat::CompareNoCase(name.substr(dot + 1), ext) == 0;
}

std::optional<std::string> StoredFileName(std::string_view stored) {
  stored = stored.substr(0, strnlen(stored.data(), stored.size()));
  std::string_view name = FileNameOf(stored);
  if (name.empty() || name == "." || name == ".." || name.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool SamePath(std::string_view a, std::string_view b) {
  return plat::CompareNoCase(a, b) == 0 || PlatSameFileA(std::string(a).c_str(), std::string(b).c_str());
}

JobOutput::JobOutput(std::string target, bool bridged) : target_(std::move(target)), bridged_(bridged) {
  const size_t cut = target_.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? std::string(".") : target_.substr(0, cut);
  char fresh[MAX_PATH] = "";
  if (GetTempFileNameA(folder.c_str(), "job", 0, fresh)) {
    writing_ = fresh;
  } else if (bridged) {
    // A folder only the broker may write: the job's file is made there by the
    // broker, under a name nothing holds yet.
    static std::atomic<unsigned> next{0};
    for (int tries = 0; tries < 100 && writing_.empty(); ++tries) {
      char name[64];
      std::snprintf(name, sizeof name, "\\~job%lx_%u.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                    next.fetch_add(1));
      std::string candidate = folder + name;
      if (GetFileAttributesA(candidate.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
        writing_ = candidate;
    }
  }
}

JobOutput::~JobOutput() {
  if (done_ || writing_.empty()) return;
  if (DeleteFileA(writing_.c_str()) || !bridged_ || GetFileAttributesA(writing_.c_str()) == INVALID_FILE_ATTRIBUTES)
    return;
  qvuac::BridgeSession broker;
  if (broker.Ensure()) KTO_File_Delete4Vista(writing_.c_str());
}

bool JobOutput::Commit() {
  if (writing_.empty()) return false;
  // The job's file is taken in whole and goes in through the whole-file
  // writer: flushed before it replaces the target, its close checked, the
  // target's own mode kept; a failure leaves the target as it was.
  tarvok::OwnedBin content;
  const int read = KTO_File_ReadBin(content.get(), writing_.c_str());
  if (read == 0 || read == KTO_ERR_IO_EOF) {  // EOF: the job wrote nothing (an empty content)
    const auto bytes = content.view();
    if (PlatWriteFileWholeA(target_.c_str(), bytes.data(), static_cast<DWORD>(bytes.size()))) {
      DeleteFileA(writing_.c_str());
      done_ = true;
      return true;
    }
  }
  if (!bridged_) return false;
  // A folder only the broker may write: the broker puts its file in place.
  qvuac::BridgeSession broker;
  done_ = broker.Ensure() && KTO_File_Replace4Vista(writing_.c_str(), target_.c_str()) == 0;
  return done_;
}

bool PutText(char* out, size_t size, std::string_view text) {
  if (!out || size == 0) return false;
  if (text.size() >= size) {
    out[0] = 0;
    return false;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return true;
}

std::string ReasonText(int rv) {
  const char* reason = KTO_GetErrReason(rv, 1);
  std::string format = reason ? reason : "";
  // The reason is a format whose first argument is the code; nothing else in it is read.
  std::string text;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd') {
      text += std::to_string(rv);
      ++i;
    } else {
      text += format[i];
    }
  }
  return text;
}

int FailCode(int code, const char* detail, int* errCode, char* errText, int result) {
  return zrqv::ErrorOut{errCode, errText}.Fail(code, detail, result);
}

int FailReason(int rc, int* errCode, char* errText) {
  if (errCode) *errCode = rc;
  if (errText) PutText(errText, 1024, ReasonText(rc));
  return -1;
}

int FileDialogFailure(int* errCode, char* errText) {
  if (CommDlgExtendedError() == 0) {
    ZRQV_SetErrCodeMsg(ZRQV_ERR_FILE_DIALOG_CANCELLED, nullptr, errCode, errText);
    return -2;
  }
  return FailCode(ZRQV_ERR_FILE_DIALOG_FAILED, nullptr, errCode, errText);
}

PromptNotice::PromptNotice() { ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_BEGIN, 0, nullptr); }
PromptNotice::~PromptNotice() { ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_END, 0, nullptr); }

int JobError(int rv, int* errCode, char* errText) {
  if (rv == kNoJobWindow) {
    ZRQV_SetErrCodeMsg(ZRQV_ERR_NO_WINDOW, nullptr, errCode, errText);
    return -1;
  }
  if (errCode) *errCode = rv;
  if (errText) std::snprintf(errText, 1024, "%s", ReasonText(rv).c_str());
  return -1;
}

}  // namespace util
