// The parsing driver: one received mail, its headers read into the S/MIME
// object, its downloads fetched, then verified and decrypted layer by layer
// until a plain MIME text remains (CSMIME::parsing runs it).
#pragma once
#include <QMRLib.h>

#include <string>
#include <string_view>

#include "qmjSmime/mime_entity.h"

namespace qmj {

// Layers the content-type loop opens before it gives up with 601.
constexpr int kMaxParseLayers = 16;

// Runs the parsing driver over the object (CSMIME::parsing). When in_object
// comes back true the text is obj.ResultMessage and the returned text is
// empty, so the caller copies the result at most once.
std::string RunParsing(CSMIME& obj, bool dialog_thread, HWND owner, bool& in_object);

// The header section of a text (up to its first empty line) as an entity.
CMimeEntity HeaderSection(std::string_view text);

// Every "0x0A" of the text made one line feed.
std::string ExpandLineMarks(std::string_view text);

// The first part of a multipart text as received, from the line after the
// first delimiter up to the line break before the next one, with every bare
// LF made CR LF (the form a signature covers); false without two delimiters.
bool FirstPartAsSigned(std::string_view text, std::string_view delimiter, std::string& out);

// A "multipart/signed" entity (ParseOneLevel) of the work text: the first
// part verified against the second part's signature. The first part's text,
// or an empty text with Result set; a failing signature keeps the text and
// sets Result, as for an attached signature.
std::string VerifySignedDetachedMessage(CSMIME& obj, const std::string& work, const CMimeEntity& entity);

// The "SMIMETYPE" split of a text: the header text before the CR LF CR LF (or
// LF LF) that ends the header section and the body after it; both empty when
// nothing follows the section.
void SplitAtEmptyLine(std::string_view text, std::string& header, std::string& body);

}  // namespace qmj
