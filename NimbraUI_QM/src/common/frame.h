// What the library keeps for the whole process: the tooltip texts, loaded at
// attach in the system's language (not a dialog's).
#pragma once
#include <plat/base.h>

#include <string>

#include "lang_texts.h"

namespace nimui {
constexpr int kTooltipCount = 9;
// Loads texts 1370-1373, 1400-1403 and 1440; a missing text stays empty.
void LoadTooltipTexts();
// The preloaded text of one of those ids, "" for others.
const char* TooltipText(int textId);
// The utility library's SetDefaultFont with option 0 (0 windows are skipped).
void ApplyDefaultFont(HWND window);
// A text of the current language ("" when missing): the dialogs' short name
// for the shared loader.
inline std::string UiText(int textId) { return nimbra::texts::Load(textId); }
}  // namespace nimui
