// The session's error code and message: the routines that store them (no
// other code of the library writes the two fields; a neighbour's export that
// is handed them as its error outputs fills them as its header says), and the
// mapping of medium results used by the signing calls.
#pragma once
#include <NimbraCS_QM.h>

#include <string>
#include <string_view>

#include "lang_texts.h"

namespace qvcs {

// The text id the table gives a code; -1 for a code of the caller-text group,
// 0 for a code the table lacks.
int ErrorTextId(int code);

// The text of id in the current language ("" when the language library has none).
inline std::string TextOf(int id) { return nimbra::texts::Load(id); }

// Stores code and its message in the session (see QV_SetErrorCodeMsg). 0.
int SetErrorCodeMsg(QVSession* session, int kind, int code, const char* text);

// Stores code and text as they are (text cut to the field): a message the
// caller composed, which the table would replace. 0.
int StoreErrorCodeMsg(QVSession* session, int code, std::string_view text);

// Medium results of the signing and verification calls (location unused). 0.
int SetMediumErrorCodeMsg(QVSession* session, int location, int result, int mediumCode, const char* mediumText);

}  // namespace qvcs
