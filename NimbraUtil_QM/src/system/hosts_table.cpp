// Editing the machine's hosts file: one line per host name.
#include <NimbraUtil_QM.h>
#include <arpa/inet.h>
#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/guard.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "sysinfo.h"
#include "util_internal.h"

namespace util {
namespace {

std::string HostsPath() {
  char dir[MAX_PATH] = {0};
  UINT n = IsUnicodeSupported() ? GetSystemDirectoryA(dir, sizeof dir) : GetWindowsDirectoryA(dir, sizeof dir);
  if (!n || n >= sizeof dir) return {};
  return std::string(dir) + (IsUnicodeSupported() ? "\\drivers\\etc\\hosts" : "\\hosts");
}

std::string HostsEntry(std::string_view address, std::string_view host, std::string_view comment) {
  std::string line = std::string(address) + "     " + std::string(host);
  if (!comment.empty()) line += "     # " + std::string(comment);
  return line;
}

// Text mode on Windows writes each "\n" as CR LF.
constexpr std::string_view kEol = "\r\n";

}  // namespace

HostsLine ParseHostsLine(std::string_view line) {
  HostsLine r;
  std::string_view t = TrimBlanks(line);
  if (t.empty() || t[0] == '#') return r;
  r.entry = true;
  size_t sep = t.find_first_of(" \t");
  r.address = std::string(TrimBlanks(t.substr(0, sep)));
  std::string_view rest = sep == t.npos ? std::string_view() : t.substr(sep);
  size_t hash = rest.find('#');
  r.host = std::string(TrimBlanks(rest.substr(0, hash)));
  if (hash != rest.npos) r.comment = std::string(TrimBlanks(rest.substr(hash + 1)));
  return r;
}

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == host.npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == host.npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsAddressLiteral(std::string_view address) {
  if (address.empty() || address.size() > 63) return false;
  std::string a(address);
  unsigned char buf[16];
  return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

}  // namespace util

UTIL_API int SetHOSTSTable(const char* host, const char* address, const char* comment, int mode) {
  return plat::Guarded(-1, [&] {
    if (!host || !util::IsHostName(host)) return -1;
    // Removing needs no address; adding or replacing writes it into the file.
    if (mode != -1 && (!address || !util::IsAddressLiteral(address))) return -1;
    std::string note;
    for (const char* c = comment; c && *c; ++c)
      if (*c != '\r' && *c != '\n') note += *c;
    note = std::string(util::TrimBlanks(note));

    std::string path = util::HostsPath();
    if (path.empty()) return -1;
    // A table that is there but cannot be read to its end is never written
    // back cut: the machine's other entries would be lost. None is empty.
    auto data = plat::ReadFileWhole(path);
    if (!data) {
      const DWORD why = GetLastError();
      if (why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND) return -1;
      data.emplace();
    }

    std::string out;
    bool found = false, changed = false;
    plat::ByteReader in(data->data(), data->size());
    while (!in.empty()) {
      plat::ByteView raw;
      // The last line may have no line feed: it is the rest of the text.
      const bool last = !in.Until('\n', raw);
      if (last) raw = in.rest();
      std::string_view whole(reinterpret_cast<const char*>(raw.data()), raw.size());
      // Each line is judged and written back whole: cut into pieces, the tail
      // of a long comment would come back as a line of its own, an entry.
      std::string line(util::TrimBlanks(whole));
      util::HostsLine parsed = util::ParseHostsLine(line);
      if (parsed.entry && parsed.host == host) {
        found = true;
        if (mode == -1) {
          changed = true;
          if (last) break;
          continue;
        }
        if (parsed.address != address) {
          line = util::HostsEntry(address, parsed.host, note.empty() ? parsed.comment : note);
          changed = true;
        }
      }
      out += line;
      out += util::kEol;
      if (last) break;
    }
    if (!found && mode != -1) {
      out += util::HostsEntry(address, host, note);
      out += util::kEol;
      changed = true;
    }
    if (!changed) return 0;
    // The machine's name resolution reads this file: it is the old table or
    // the new one, never a cut one.
    return PlatWriteFileWholeA(path.c_str(), out.data(), DWORD(out.size())) ? 0 : -1;
  });
}
