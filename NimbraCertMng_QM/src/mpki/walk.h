// Where defence-layout entries live and how a listing finds them.
#pragma once
#include <functional>
#include <string>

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
// to stop.
void ForEachEntry(const std::string& root, const std::function<bool(const std::string&)>& visit);
// Whether both files of a pair ("signCert.der"/"signPri.key" or
// "kmCert.der"/"kmPri.key") are in the entry.
bool HasSignPair(const std::string& entryDir);
bool HasKmPair(const std::string& entryDir);

}  // namespace certmng::mpki
