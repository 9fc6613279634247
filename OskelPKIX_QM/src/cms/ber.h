// Messages from other producers come in BER: indefinite lengths and strings
// cut into constructed pieces (streamed signing and encryption). They are
// rewritten once into DER before the DER readers see them.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace oskel::cms {

// Nesting deeper than this is refused: no CMS message needs it.
constexpr int kBerMaxDepth = 32;

// DER of one BER element that fills the input: definite lengths in their
// shortest form, constructed OCTET STRINGs joined into one. false when the
// input is no single element, nests too deep or a piece is not an OCTET STRING.
bool BerToDer(std::span<const uint8_t> in, std::vector<uint8_t>& out);

// Whether the input is one element that BerToDer would leave as it is (DER
// lengths, no string pieces, within the depth): such a message needs no copy.
bool AlreadyDer(std::span<const uint8_t> in);

}  // namespace oskel::cms
