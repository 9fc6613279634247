// Code-page text of a UTF-8 literal: how the window system holds a Korean text.
#pragma once
#include <plat/text.h>

#include <string>

inline std::string A(const char* utf8) { return plat::Utf8ToAnsi(utf8); }
