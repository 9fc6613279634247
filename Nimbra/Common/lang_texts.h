// Language texts and failures: the text of an id in the current language, its
// "%s" slots filled, and a code with its text carried to the caller's two
// error outputs. The texts come from the language library that
// ZRQV_LoadString (OskelPKIX_QM) loads; a library that compiles this archive
// in links OskelPKIX_QM.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::texts {

// The size of the error-text outputs of the exports.
constexpr size_t kTextSize = 1024;

// The text of id in the current language, at most size - 1 bytes; "" when the
// language library has none.
std::string Load(int id, size_t size = kTextSize);
// The same, or nothing when the language library has no such text.
std::optional<std::string> Find(int id, size_t size = kTextSize);

// Each "%s" takes the next argument (none left: empty); "%%" is one '%'; any
// other '%' stays as it is. The arguments are never read as formats, so a '%'
// in a name stays a '%'.
std::string Fill(std::string_view text, std::initializer_list<std::string_view> args);
// The text of id with its slots filled.
std::string LoadFilled(int id, std::initializer_list<std::string_view> args);

// Where a failure goes: the caller's code and text outputs (either may be
// null; text holds size bytes).
struct Failure {
  int* code = nullptr;
  char* text = nullptr;
  size_t size = kTextSize;
  // Stores c and t (cut at a character boundary) and gives c.
  int Set(int c, std::string_view t) const;
  // The same; a null t reads as empty (the toolkit's reasons may be null).
  int Set(int c, const char* t) const { return Set(c, t ? std::string_view(t) : std::string_view()); }
  // Stores c and the text of textId and gives c.
  int SetText(int c, int textId) const { return Set(c, Load(textId)); }
  // Stores c and t and gives result.
  int Fail(int c, std::string_view t, int result = -1) const {
    Set(c, t);
    return result;
  }
  int Fail(int c, const char* t, int result = -1) const {
    Set(c, t);
    return result;
  }
};

// A code and text kept by a caller that does not pass them on.
struct Kept {
  int code = 0;
  char text[kTextSize] = {};
  Failure Out() { return {&code, text, sizeof text}; }
};

}  // namespace nimbra::texts
