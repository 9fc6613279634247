// The texts of the certificate viewer's general page that need no window:
// the computer's clock line and the validation kind.
#pragma once
#include <ctime>
#include <string>

namespace nimui {

// The PC time shown beside the validity: the given UTC instant plus nine
// hours, as "%04d-%02d-%02d %02d:%02d:%02d".
std::string PcTimeText(std::time_t utc);

// A validity text of the certificate information ("yyyy-mm-dd hh:mm:ss" in
// UTC) in the PC time's zone, as PcTimeText shows it; a text of another form
// is given back as it is.
std::string KoreanTimeOf(const char* utcText);

// The clock line's label, and the line naming the zone of the page's times,
// in the page's language (code-page text).
std::string PcTimeLabel(bool korean);
std::string TimeZoneNote(bool korean);

// A validity text as the details list shows it: in the PC time's zone, as the
// general page shows it, with the zone named in the page's language; a text
// of another form as it is, naming no zone.
std::string ValidityWithZone(const char* utcText, bool korean);

// The validation flags of the viewer by issuer kind; whether a directory
// address was given changes none of them.
int ViewerVerifyFlags(int issuerKind, bool addressGiven);

}  // namespace nimui

struct KTO_CERT_INFO;
namespace nimui {
// The general page's text for the certificate, with the clock at now.
std::string GeneralText(const KTO_CERT_INFO& info, const char* verifyText, std::time_t now);
}  // namespace nimui
