/*
 * Maps certificate types to folder and file names, derives a folder name from a DN, and checks and
 * joins path parts. The functions keep no state. Join only measures length, so caller texts must
 * pass SafeName or SafeRelative before they reach it.
 */
#include "store_layout.h"

#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/digest.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

namespace tarvok::store {

std::string_view TypeDirectory(int type) {
  switch (type) {
    case 1: return "root";
    case 2: return "ca";
    // Types 13 to 15 share the folders of 3 to 5; the different file names keep the two pairs
    // apart.
    case 3: case 13: return "server";
    case 4: case 14: return "user";
    case 5: case 15: return "other";
    case 6: return "crl";
    default: return {};
  }
}

std::string_view CertFileName(int type) { return type > 9 ? "kmCert.der" : "cert.der"; }
std::string_view KeyFileName(int type) { return type > 9 ? "kmPri.key" : "pri.key"; }

std::optional<std::string> DnHash(std::string_view dn) {
  tarvok::OwnedBin in(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(dn.data()), dn.size()));
  tarvok::OwnedBin digest;
  if (KTO_CSP_Hash(digest.get(), in.get(), KTO_DIGEST_SHA1) != 0 || digest.view().size() != 20) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest.view()) {
    // High half first: byte 0x3f becomes "3f", and 20 bytes become 40 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {
// Takes ownership of text and frees it whether or not the call succeeded.
std::optional<std::string> TakeText(int rc, char* text) {
  std::optional<std::string> out;
  if (rc == 0 && text) out = std::string(text);
  KTO_free(text);
  return out;
}
}  // namespace

std::optional<std::string> SubjectDn(const KTO_Certificate& cert) {
  if (!cert.subject) return std::nullopt;
  char* text = nullptr;
  int rc = KTO_ExtractRDN(0, cert.subject, &text);
  return TakeText(rc, text);
}

std::optional<std::string> SerialText(const KTO_Certificate& cert) {
  char* text = nullptr;
  int rc = KTO_HugeToHex(&text, &cert.serialNumber);
  return TakeText(rc, text);
}

bool SafeName(std::string_view name) {
  if (name.empty()) return false;
  bool onlyDots = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|')
      return false;
    // One other character is enough: "a.b" passes, while ".." and ". ." fail.
    if (c != '.' && c != ' ') onlyDots = false;
  }
  return !onlyDots;
}

bool SafeRelative(std::string_view dir) {
  if (dir.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = dir.find('\\', start);
    // Every piece is checked, so "a\\b" passes, but a leading, doubled or trailing backslash
    // leaves an empty piece and fails.
    if (!SafeName(dir.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<std::string> Join(std::initializer_list<std::string_view> parts, size_t limit) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    // A base given with a trailing separator keeps one separator, not two.
    if (first)
      while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
    else
      out.push_back('\\');
    first = false;
    out.append(p);
  }
  // A result of exactly limit characters still fits.
  if (out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace tarvok::store
