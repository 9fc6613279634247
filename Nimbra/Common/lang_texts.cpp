/*
 * Looks up language texts by id, fills their slots and carries a code with its text to a caller's
 * outputs. Load and LoadFilled both go through Find, so a missing text reaches them as an empty
 * string and not as an error.
 */
#include "lang_texts.h"

#include <OskelPKIX_QM.h>
#include <plat/text.h>

#include <span>
#include <vector>

namespace nimbra::texts {

std::optional<std::string> Find(int id, size_t size) {
  if (size == 0) return std::nullopt;
  std::vector<char> buffer(size, '\0');
  if (ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buffer.data(), static_cast<unsigned>(size)) < 0)
    return std::nullopt;
  // The last byte becomes zero whatever the library wrote, so the string built from the bare
  // pointer ends inside the buffer.
  buffer.back() = '\0';
  return std::string(buffer.data());
}

std::string Load(int id, size_t size) { return Find(id, size).value_or(std::string()); }

std::string Fill(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == '%')) {
      if (text[i + 1] == '%') {
        out += '%';
      } else if (next != args.end()) {
        // Fill("%s: 5%% of %s", {"A"}) gives "A: 5% of ", the second slot having no argument left.
        out += *next++;
      }
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string LoadFilled(int id, std::initializer_list<std::string_view> args) { return Fill(Load(id), args); }

int Failure::Set(int c, std::string_view t) const {
  if (code) *code = c;
  if (text && size > 0) plat::FillField(std::span<char>(text, size), t);
  return c;
}

}  // namespace nimbra::texts
