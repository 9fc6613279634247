// File work of the broker on paths ConfinePath accepted, done so that no link
// leads it elsewhere: every component is opened beneath the drive's folder
// without following symbolic links, and a file with more than one hard link is
// never written, truncated, deleted or made read-only. Such a path fails like
// a refused one.
#pragma once
#include <plat/beneath.h>
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace uac {

// An owned host descriptor (the platform's).
using Fd = plat::HostFd;

// The folder that holds the last component of a Windows path, opened without
// following links, and that component's host name (as found when it exists,
// without regard to letter case; as spelled otherwise; empty for a drive root).
struct Located {
  Fd dir;
  std::string name;
};
std::optional<Located> LocateParent(std::string_view winpath);

// False when an existing component of the path is a symbolic link.
bool NoLinkOnTheWay(std::string_view winpath);

// How ConfinedOpen opens: the runtime library's meaning of the flags.
struct OpenMode {
  bool read = true, write = false;
  bool create = false, truncate = false, exclusive = false;
  bool readonly_when_created = false;  // a file this open creates loses its write permission
};
// A descriptor of a regular file, or an invalid Fd.
Fd ConfinedOpen(std::string_view winpath, const OpenMode& mode);
// The whole content of the file becomes the pieces, in order. A file that is
// new gets what open(2) gives under the umask, or 0600 whatever the umask when
// it holds a secret.
bool ConfinedWriteWhole(std::string_view winpath, std::span<const std::span<const uint8_t>> pieces,
                        bool secret = false);
// The finished file from takes the place of to, both in one folder: flushed,
// then renamed there, so the old file stands until the new one is whole. Each
// must be a regular file with no other link (to may be missing).
bool ConfinedReplace(std::string_view from, std::string_view to);
// Deletes a regular file with no other link; false otherwise.
bool ConfinedDelete(std::string_view winpath);
// For work another library does by path on a confined path: true when the file
// is missing, or is a regular file with no other link that may be written.
bool ChangeableOrAbsent(std::string_view winpath);
// Creates one folder; false when it exists or its parent does not.
bool ConfinedMakeDirectory(std::string_view winpath);

}  // namespace uac
