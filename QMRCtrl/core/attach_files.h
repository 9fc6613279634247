// Attachments to files: the attachment menu (open one, save one, save several
// into a folder) and the one-file save beneath it.
#pragma once
#include <QMRLib.h>
#include <plat/user.h>

#include <string>

#include "page_paths.h"

namespace qmrctrl {

// Whether the Attach menu lists a part: attachments, and inline parts that the
// view neither references by content id nor shows as an image (it offers them
// under Attach instead of opening them while it renders).
bool OfferedAsAttachment(const MimeContent* c);
// "%s (%dKb)": the name and the length in kilobytes, rounded up by one.
std::string AttachmentItemText(const char* name, int length);
// One attachment to a file, with the overwrite question (528); a file that
// cannot be made (or a path of 260 characters or more) 508, a short write 509.
void SaveAttachmentTo(const MimeContent* part, const std::string& path);
// The menu at a point (right-aligned) over a part list's attachments, and
// what the user picks in it; a save target the user chose is told to `rule`.
void RunAttachmentMenu(HWND owner, int x, int y, const MimeContent* list, PagePathRule& rule);
// The menu under a button's right end, as the Attach button opens it.
void RunAttachmentMenuUnder(HWND button, const MimeContent* list, PagePathRule& rule);

}  // namespace qmrctrl
