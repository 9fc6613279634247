/*
 * Takes a DER envelope apart with the KTO decoder into copied byte pieces, then turns such pieces
 * into one text. DetachedPieces sets the order, content first and the recipients' keys after it,
 * and EncodePieces keeps that order, so a piece is found by its position.
 */
#include "envelope/segments.h"

#include <oskel/cms.h>
#include <oskel/envelope.h>
#include <tarvok/envelope_pdu.h>

#include "signing/steps.h"

namespace qvcs::envelope {
namespace {

constexpr char kDetachedSeparator[] = ";;;";

// The destructor also runs on the early return, releasing whatever a failed decode left in ed.
struct Decoded {
  KTO_EnvelopedData ed{};
  ~Decoded() { KTO_CMS_EnvelopedData_Reset(&ed); }
};

Bytes Of(const KTO_BIN& b) { return b.data && b.length ? Bytes(b.data, b.data + b.length) : Bytes{}; }

}  // namespace

int DetachedPieces(const Bytes& envelope, std::vector<Bytes>& pieces, Bytes* firstKey) {
  Decoded d;
  int mode = 0;
  KTO_BIN message{static_cast<uint32_t>(envelope.size()), const_cast<unsigned char*>(envelope.data())};
  if (int rc = KTO_CMS_DecodeEnveloped(&d.ed, &mode, &message); rc != 0) return rc;
  pieces.clear();
  pieces.push_back(Of(d.ed.content.encryptedContent));
  for (uint32_t i = 0; i < d.ed.recipientCount && d.ed.recipients; ++i) {
    pieces.push_back(Of(d.ed.recipients[i].encryptedKey));
    // With no recipients, firstKey stays as the caller left it.
    if (i == 0 && firstKey) *firstKey = pieces.back();
  }
  return 0;
}

std::string EncodePieces(const std::vector<Bytes>& pieces, bool withBase64) {
  std::string text;
  if (withBase64) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      // An empty piece keeps its place: A, empty, C become "A||C".
      if (i) text += '|';
      if (!pieces[i].empty()) {
        std::string piece = sign::EncodeBytes(pieces[i].data(), pieces[i].size(), true);
        if (piece.empty()) return {};
        text += piece;
      }
    }
    return text;
  }
  Bytes joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The 3 leaves out the array's terminating zero.
    if (i) joined.insert(joined.end(), kDetachedSeparator, kDetachedSeparator + 3);
    joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
  }
  return joined.empty() ? std::string() : sign::EncodeBytes(joined.data(), joined.size(), false);
}

}  // namespace qvcs::envelope
