// The stores' system-modal boxes and the lock of their entries.
#include "npki/files.h"

#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/module.h>

#include <cstring>
#include <string>

#include "binding/binding.h"
#include "lang_texts.h"

namespace certmng::npki {

namespace {
thread_local int g_entry_lock_depth = 0;
}  // namespace

EntryLock::EntryLock() {
  if (g_entry_lock_depth == 0) {
    h_ = PlatLockMachine("store-entries");
    if (!h_) return;
  }
  held_ = true;
  ++g_entry_lock_depth;
}

EntryLock::~EntryLock() {
  if (!held_) return;
  --g_entry_lock_depth;
  if (h_) CloseHandle(h_);
}

int SystemBox(int textId, int captionId, UINT flags, bool wide, const char* arg, const char* arg2) {
  const std::string caption = nimbra::texts::Load(captionId);
  // The arguments go in as text, never as a format; a missing one leaves its slot as it is.
  const std::string text = nimbra::texts::Load(textId);
  const std::string shown = !arg ? text : !arg2 ? nimbra::texts::Fill(text, {arg}) : nimbra::texts::Fill(text, {arg, arg2});
  if (wide) return MessageBoxLateW(0, ToWide(shown).c_str(), ToWide(caption).c_str(), flags);
  return MessageBoxLateA(0, shown.c_str(), caption.c_str(), flags);
}

}  // namespace certmng::npki
