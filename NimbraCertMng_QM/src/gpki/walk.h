// Walking a government-layout class directory.
#pragma once
#include <functional>
#include <string>

#include "npki/core.h"

namespace certmng::gpki {

// "<root>GPKI\Certificate\Class1" (certClass 1) or Class2 (any other).
std::string ClassDir(const std::string& root, int certClass);
// The root drive ("C:\", or the Windows folder's drive).
std::string RootDrive();
// The stem of a file name that ends in "_sig.cer" (first occurrence, letter
// case kept) before a non-empty stem, cut to 255 characters; empty otherwise.
std::string StemOf(const std::string& fileName);
// Calls visit(stem) for every recognised entry; visit answers false to stop.
// A class directory that is there but cannot be searched is noted in unread.
void ForEachStem(const std::string& classDir, const std::function<bool(const std::string&)>& visit,
                 npki::Unread<char>* unread = nullptr);
// The four files of an entry, each "<stem><suffix>": signing and encryption certificates and keys.
inline constexpr const char* kEntryFileSuffixes[4] = {"_sig.cer", "_sig.key", "_env.cer", "_env.key"};
// "<classDir>\<stem><suffix>".
std::string FileOf(const std::string& classDir, const std::string& stem, const char* suffix);

}  // namespace certmng::gpki
