// The password and ID-and-password prompts of the mail engine.
#pragma once
#include <plat/base.h>

namespace qmrui {

constexpr size_t kPasswordMax = 50;  // characters (code-page bytes)
constexpr size_t kIdMax = 127;

// 1 entered (the buffers filled), 0 cancelled or failed, -1 another prompt is open.
int GetPassword(HWND owner, const char* caption, const char* prompt, char* password, const char* image, int style,
                bool in_thread);
int GetIdPassword(HWND owner, const char* caption, const char* prompt, char* id, char* password, const char* image,
                  int style, bool in_thread);

}  // namespace qmrui
