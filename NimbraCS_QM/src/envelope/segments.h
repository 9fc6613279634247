// The envelope's output forms: pieces kept apart from the moment they are
// made, so that the Base64 form never splits one inside.
#pragma once
#include <string>
#include <vector>

namespace qvcs::envelope {

using Bytes = std::vector<unsigned char>;

// The detached pieces of a DER envelope: the encrypted content, then each
// recipient's encrypted key. 0, or the decoder's code.
int DetachedPieces(const Bytes& envelope, std::vector<Bytes>& pieces, Bytes* firstKey);
// The page's text of the pieces: Base64 of each joined with "|" (withBase64),
// else lower-case hex of the pieces joined with ";;;". Empty on failure.
std::string EncodePieces(const std::vector<Bytes>& pieces, bool withBase64);

}  // namespace qvcs::envelope
