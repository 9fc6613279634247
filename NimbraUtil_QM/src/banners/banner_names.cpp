// The parsers behind the banner folders: site folder names from a server
// address, the download-path test and the URL list filter. Pure text work.
#include <plat/bytes.h>
#include <plat/text.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"

namespace util {
namespace {

// Cuts tokens off the front as strtok does: leading separators are skipped,
// and the one separator that ends a token is consumed with it.
struct Cutter {
  std::string_view rest;
  std::optional<std::string_view> Next(std::string_view seps) {
    size_t b = rest.find_first_not_of(seps);
    if (b == rest.npos) {
      rest = {};
      return std::nullopt;
    }
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(seps);
    std::string_view token = rest.substr(0, e);
    rest = e == rest.npos ? std::string_view() : rest.substr(e + 1);
    return token;
  }
};

// A token holding a path separator would lead the folder out of Download.
bool NamesNoFolder(std::string_view address) { return address.find_first_of("\\/") != address.npos; }

size_t CountTokens(std::string_view text, std::string_view seps) {
  Cutter c{text};
  size_t n = 0;
  while (c.Next(seps)) ++n;
  return n;
}

// "_" and the ","-token for every token left in the cutter.
void AppendCommaTokens(Cutter& c, std::string& out, bool first_without_bar) {
  for (bool first = true; auto t = c.Next(","); first = false) {
    if (!(first && first_without_bar)) out += "_";
    out += *t;
  }
}

}  // namespace

std::optional<std::string> BannerSessionName(std::string_view xaddr) {
  std::string_view text = xaddr.substr(0, std::min<size_t>(xaddr.size(), kSitePathSize - 1));
  if (NamesNoFolder(text)) return std::nullopt;
  size_t tokens = CountTokens(text, ":");
  Cutter c{text};
  std::string out;
  if (auto t = c.Next(":")) out += *t;
  out += "_";
  if (auto t = c.Next(":")) out += *t;
  out += "_";
  if (tokens == 4) {
    if (auto t = c.Next(":")) out += *t;
    c.Next(",");  // the fourth field names no folder
    AppendCommaTokens(c, out, false);
  } else {
    AppendCommaTokens(c, out, true);
  }
  if (out.size() > kSitePathSize - 1) out.resize(kSitePathSize - 1);
  return out;
}

std::optional<std::string> CustomImageFolderName(std::string_view xaddr) {
  if (NamesNoFolder(xaddr)) return std::nullopt;
  Cutter c{xaddr};
  auto first = c.Next(":");
  auto second = c.Next(":");
  Cutter rest = c;
  auto third = rest.Next(",");
  if (!first || !second || !third) return BannerSessionName(xaddr);
  std::string out = std::string(*first) + "_" + std::string(*second) + "_" + std::string(*third);
  AppendCommaTokens(rest, out, false);
  return out;
}

bool IsValidDownloadPath(std::string_view path, std::string_view prefix) {
  for (std::string_view step : {"../", "./", "/..", "/.", "..\\", ".\\", "\\..", "\\."})
    if (path.find(step) != path.npos) return false;
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = path.substr(prefix.size());
  if (rest.find('/') != rest.npos) return false;
  size_t bar = rest.find('\\');
  if (bar == rest.npos || bar == 0) return false;
  std::string_view name = rest.substr(bar + 1);
  if (name.empty() || name.find('\\') != name.npos) return false;
  size_t dot = name.rfind('.');
  if (dot == name.npos) return false;
  std::string_view ext = name.substr(dot + 1);
  for (std::string_view ok : {"bmp", "png", "sig"})
    if (plat::CompareNoCase(ext, ok) == 0) return true;
  return false;
}

std::string FilterUrlList(std::string_view text, std::string_view url) {
  plat::ByteReader in(text.data(), text.size());
  std::string out;
  while (!in.empty()) {
    plat::ByteView line;
    bool last = false;
    if (size_t left = in.remaining(); !in.Until('\n', line)) {
      // The last line has no line feed: it is the rest of the text.
      line = plat::ByteView(reinterpret_cast<const uint8_t*>(text.data()) + (text.size() - left), left);
      last = true;
    }
    std::string_view l(reinterpret_cast<const char*>(line.data()), line.size());
    bool dropped = l.size() >= url.size() && plat::CompareNoCase(l.substr(0, url.size()), url) == 0;
    size_t end = l.find_last_not_of(" \t\r\n");
    if (!dropped && end != l.npos) {
      out.append(l.substr(0, end + 1));
      out += "\n";
    }
    if (last) break;
  }
  return out;
}

}  // namespace util
