// The display-table exports: the two process-wide tables, their files under
// the web product's conf folder (per user on NT 6 and later) and the page's
// ".tmp" copies.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "convert_table.h"
#include "display_tables.h"
#include "zrqv_log.h"
#include "frame.h"

namespace nimui {
namespace {

ConvertTable g_issuers;
ConvertTable g_policies;
int g_issuer_flag = 0;
int g_policy_flag = 0;
// The table's file was there at the last load but could not be read to its
// end: the table in memory is not the file's, and is never written over it.
bool g_issuers_unread = false;
bool g_policies_unread = false;

constexpr int kPolicyFileText = 1374, kPolicyKnownText = 1375, kPolicyUnknownText = 1376;

std::string ProgramFilesConf() {
  char pf[1024] = "";
  GetProgramFilesDir(pf);
  return zrqv::ProductDir(pf) + "conf";
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The table file's path, or nothing when the per-user copy cannot be made.
// per_user tells which folder was chosen.
std::optional<std::string> TablePath(const std::string& name, bool* per_user) {
  *per_user = CheckVista(0) == 1;
  if (!*per_user) return ProgramFilesConf() + "\\" + name;
  char profile[MAX_PATH + 1] = "";
  qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
  std::string folder = std::string(profile) + "\\AppData\\LocalLow";
  if (!Exists(zrqv::ProductDir(folder) + "conf"))
    folder = zrqv::MakeProductSubDir(folder, "conf");
  else
    folder = zrqv::ProductDir(folder) + "conf";
  std::string path = folder + "\\" + name;
  if (!Exists(path) && !CopyFileA((ProgramFilesConf() + "\\" + name).c_str(), path.c_str(), FALSE)) {
    ZRQV_LOG(ZRQV_WARN, "[TablePath] no per-user copy of %s", name.c_str());
    return std::nullopt;
  }
  return path;
}

int ReadTable(ConvertTable& table, bool& unread, const std::string& name, int flag, bool korean_only_before_nt6) {
  unread = false;
  bool per_user = false;
  auto path = TablePath(name, &per_user);
  if (!path) return -1;
  // Before NT 6 the machine's issuer table is Korean text: other languages show the names.
  if (korean_only_before_nt6 && !per_user && ZRQV_GetLanguage() != 1042) return 0;
  if (flag) *path += ".tmp";
  auto bytes = plat::ReadFileWhole(*path);
  if (!bytes) {
    const DWORD why = GetLastError();
    unread = why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND;
    return -1;
  }
  ParseConvertTable(plat::AsBytes(*bytes), table);
  return 0;
}

int WriteTable(const ConvertTable& table, bool unread, const std::string& name, bool make_writable) {
  if (unread) return -1;
  bool per_user = false;
  auto path = TablePath(name, &per_user);
  if (!path) return -1;
  std::string target = *path + ".tmp";
  if (make_writable && Exists(target)) SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  std::string out;
  for (int i = 0; i < table.count; ++i) {
    const ConvertEntry& e = table.entries[i];
    std::string line = std::string(plat::FieldText(e.key)) + ":" + std::string(plat::FieldText(e.display));
    if (e.extra[0]) line += ":" + std::string(plat::FieldText(e.extra));
    out += line.substr(0, 1022) + "\n";
  }
  // Whole: a write that fails midway leaves the page's earlier table, never a cut one.
  return PlatWriteFileWholeA(target.c_str(), out.data(), DWORD(out.size())) ? 0 : -1;
}

int Set(ConvertTable& table, const char* key, char* display, const char* extra) {
  if (!key || !display) return -1;
  if (FindConversion(table, key)) {
    // An update keeps the display up to its first colon, in the caller's text too.
    if (char* colon = std::strchr(display, ':')) *colon = 0;
  }
  return SetConversion(table, key, display, extra);
}

}  // namespace

int ReadIssuerTableFile() { return ReadTable(g_issuers, g_issuers_unread, "issuer.tbl", g_issuer_flag, true); }
int ReadPolicyTableFile() {
  return ReadTable(g_policies, g_policies_unread, UiText(kPolicyFileText), g_policy_flag, false);
}

int GetIssuerConversion(const char* name, char* out) {
  if (!name || !out) return 0;
  const ConvertEntry* e = FindConversion(g_issuers, name);
  std::strcpy(out, e ? e->display : name);
  return 0;
}

int GetPolicyConversion(const char* oid, char* out) {
  if (!oid || !out) return 0;
  if (const ConvertEntry* e = FindConversion(g_policies, oid)) {
    std::strcpy(out, e->display);
    return 0;
  }
  std::string known = UiText(kPolicyKnownText);
  std::string text = known == oid ? known : UiText(kPolicyUnknownText);
  plat::FillField(std::span(out, 128), text);
  return 0;
}

}  // namespace nimui

using namespace nimui;

UI_API int InitIssuerConvertTable(void) {
  return plat::Guarded(0, [] {
    std::memset(&g_issuers, 0, sizeof g_issuers);
    ReadIssuerTableFile();
    return 0;
  });
}

UI_API int InitPolicyConvertTable(void) {
  return plat::Guarded(0, [] {
    std::memset(&g_policies, 0, sizeof g_policies);
    ReadPolicyTableFile();
    return 0;
  });
}

UI_API int SetIssuerConversion(const char* key, char* display, const char* extra) {
  return plat::Guarded(-1, [&] { return Set(g_issuers, key, display, extra); });
}

UI_API int SetPolicyConversion(const char* key, char* display, const char* extra) {
  return plat::Guarded(-1, [&] { return Set(g_policies, key, display, extra); });
}

UI_API int WriteIssuerTableFile(void) {
  return plat::Guarded(-1, [] {
    if (WriteTable(g_issuers, g_issuers_unread, "issuer.tbl", false) != 0) return -1;
    g_issuer_flag = 1;
    return 0;
  });
}

UI_API int WritePolicyTableFile(void) {
  return plat::Guarded(-1, [] { return WriteTable(g_policies, g_policies_unread, UiText(kPolicyFileText), true); });
}

UI_API int SetConvertTableFlag(int kind, const char* text) {
  int value = text && std::strcmp(text, "TRUE") == 0 ? 1 : 0;
  if (kind == 1) g_issuer_flag = value;
  else if (kind == 2) g_policy_flag = value;
  else return -1;
  return 0;
}
