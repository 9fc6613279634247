// Error pages: the control's error texts, the template fill and the three
// deliveries (after the host element, as MIME text, or a message box); the
// default pages and temporary part files they and the mail rendering share.
#pragma once
#include <plat/com_inproc.h>

#include <string>
#include <string_view>

namespace qmrctrl {

constexpr size_t kTemplateMax = 5120;

// ViewerErrorCode: the front ends' own codes.
enum ViewerErrorCode { kErrNoHeader = 50, kErrMemory = 51, kErrThread = 52, kErrEmptyHeader = 53, kErrNoPage = 54,
                       kErrNoMail = 57 };

// A default page (at most 5,120 bytes, text up to its first NUL) into out
// (5,121 bytes) with its images leading into the default image folder: 0, or
// -1 when it cannot be read (out then empty).
int ReadDefaultPage(const char* path, char* out);
// A part's data as <folder>\<name>, replacing a file of that name there, its
// path in path; folder is the mail's own folder under the temporary folder,
// made (and set) when empty or gone. False (no file) when it cannot be
// written whole.
bool WriteTempPartFile(std::string& folder, const char* data, int length, const std::string& name,
                       std::string* path);
// The data as a new file of the temporary folder itself, named by a name the
// system reserved there and the given name ("<reserved>_<name>"), for a
// reader that takes files of that folder only: false (no file) on failure.
bool WriteUniqueTempFile(const char* data, int length, const std::string& name, std::string* path);
// Deletes a file, and the mail's folder that WriteTempPartFile made once it
// is empty.
void DeleteTempPartFile(const std::string& path);

// 1 when the viewer's language is not Korean.
int ErrorLanguageFlag();
// The message of a code; empty for code 0 only.
std::string ErrorMessageText(int code, int flag);
// The page with its first "error_msg" replaced by message[code]; the page
// unchanged without one. `found` tells which.
std::string FillTemplate(std::string_view page, std::string_view message, int code, bool* found = nullptr);
// Codes 501 and 512 (the user cancelled): the headline is hidden.
void HideHeadline(std::string& page, int code, int flag);
// The template as the fill reads it: the given file when it exists, else the
// default error page, at most 5,120 bytes; the default pages' images lead
// into the default image folder.
std::string ReadTemplate(const char* path);

void QMJ_ErrorUrl(int code, int flag, const char* template_path, IHTMLElement* element);
// The default template filled for a code (headline hidden for 501 and 512)
// as a new "IM" page of the default page folder, its path in out_path (4,096
// bytes): written, no temporary name, not written (template unreadable or
// file not made), or a template without the marker (nothing written).
enum class ErrorPageFile { Written, NoName, NotWritten, NoMarker };
ErrorPageFile WriteErrorPageFile(int code, int flag, const std::string& message, char* out_path);
void QMJ_Error(int code, int flag, char* out_path, IHTMLElement* element);
// "Content-Type: text/html" CR LF "MIME-Version: 1.0" CR LF CR LF and the
// filled template, from qmjSMIME_calloc; null for code 0.
char* ErrorPageText(int code, int flag, const char* template_path);

}  // namespace qmrctrl
