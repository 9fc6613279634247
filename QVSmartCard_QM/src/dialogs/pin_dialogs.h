// The PIN dialogs: 101, the banner dialog 103 and the court variant of 101.
#pragma once

namespace zrsc {
int GetPassword2(int language, char* out);
int GetPassword3(int language, char* out, const char* prompt, const char* banner_path);
int GetPassword4Court(int language, char* out);
}  // namespace zrsc
