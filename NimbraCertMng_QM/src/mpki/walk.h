// Where defence-layout entries live and how a listing finds them.
#pragma once
#include <functional>
#include <string>

#include "npki/core.h"

namespace certmng::mpki {

// "<program files>\MPKI".
std::string HardRoot();
// "<drive>MPKI".
std::string DriveRoot(const std::string& drive);
// "<root>\USER\<name>".
std::string EntryDir(const std::string& root, const std::string& name);
// "<entry dir>\<file>".
std::string FileOf(const std::string& entryDir, const char* file);
// Calls visit(entry dir) for every folder of <root>\USER; visit answers false
// to stop. A USER folder that is there but cannot be searched is noted in unread.
void ForEachEntry(const std::string& root, const std::function<bool(const std::string&)>& visit,
                  npki::Unread<char>* unread = nullptr);
// Whether both files of a pair ("signCert.der"/"signPri.key" or
// "kmCert.der"/"kmPri.key") are in the entry; an entry folder whose files
// cannot be looked at is noted in unread.
bool HasSignPair(const std::string& entryDir, npki::Unread<char>* unread = nullptr);
bool HasKmPair(const std::string& entryDir, npki::Unread<char>* unread = nullptr);

}  // namespace certmng::mpki
