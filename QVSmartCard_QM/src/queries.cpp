// The query exports that only select or read.
#include "queries.h"

#include <cstring>

#include <QVSmartCard_QM.h>

#include "commands.h"
#include "files.h"
#include "pcsc.h"

namespace zrsc {

// The selects are tried in order and stop at the first that succeeds, which stays the card's
// current selection for the caller.
int CheckIcCard() {
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  Channel& ch = pcsc::Card();
  if (cmd::SelectFile(ch, kDirSign, kAidNpki) || cmd::SelectFile(ch, kDirCourt, kAidNpki) ||
      cmd::SelectFile(ch, kDirSign, kAidGpki))
    return 0;
  return ZRSC_ERR_CARD_READ_ERROR;
}

// Answers 0 in every case, even for a null certflag; the finding is only in *certflag. Kind 1 is
// reported without asking the card.
int DetermineApplet(int* certflag) {
  if (!certflag) return 0;
  if (Info().kind == 1) {
    *certflag = ZRSC_CERTFLAG_NPKI;
    return 0;
  }
  Channel& ch = pcsc::Card();
  bool npki = cmd::SelectFile(ch, kDirSign, kAidNpki);
  // Runs even when the first select succeeded, since only both results together can tell BOTH from
  // NPKI.
  bool gpki = cmd::SelectFile(ch, kDirSign, kAidGpki);
  *certflag = npki && gpki ? ZRSC_CERTFLAG_BOTH : npki ? ZRSC_CERTFLAG_NPKI : gpki ? ZRSC_CERTFLAG_GPKI : ZRSC_CERTFLAG_NONE;
  return 0;
}

int CheckIdentifyInfo() {
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  Channel& ch = pcsc::Card();
  uint8_t record[6] = {};
  // The record's content is dropped; that it could be read is the whole answer.
  if (cmd::SelectFile(ch, kDirIdentify, kAidNpki) && cmd::ReadIdentifyRecord(ch, kFileIdentify, record)) return 0;
  return ZRSC_ERR_CARD_READ_ERROR;
}

namespace {
constexpr char kShinhwaCsp[] = "Shinhwa Smart Card CSP v2.5";
constexpr char kKeycorpCsp[] = "Keycorp CSP";

int CspNameOnConnection(char* name) {
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  Channel& ch = pcsc::Card();
  int waiting = 0;
  if (!cmd::SelectApplet(ch, kAidCsp, waiting)) return ZRSC_ERR_CARD_READ_ERROR;
  plat::SecureBytes answer;
  // The result is not tested here: an answer too short to hold its flag byte ends as -1 in
  // CspNameOfAnswer.
  cmd::GetResponse(ch, uint8_t(waiting), answer);
  return CspNameOfAnswer(answer, name);
}
}  // namespace

int CspNameOfAnswer(const plat::SecureBytes& answer, char* name) {
  // A 14-byte answer carries its flag in byte 3, a longer one in byte 26.
  const bool short_form = answer.size() == 14;
  plat::ByteReader in(answer);
  uint8_t flags = 0;
  // Skipping 3 or 26 bytes puts the reader on the flag, so a long answer needs at least 27 bytes;
  // one of 20 gives -1.
  if (!in.Skip(short_form ? 3 : 26) || !in.U8(flags)) return -1;
  const char* found = nullptr;
  if (short_form) {
    // Success without a name: the caller's buffer is left untouched.
    if (!(flags & 0x01)) return 0;
    found = kShinhwaCsp;
  } else if (flags & 0x01) {
    // Bit 0 is tested before bit 1, so flags of 0x03 give the Shinhwa name.
    found = kShinhwaCsp;
  } else if (flags & 0x02) {
    found = kKeycorpCsp;
  } else {
    return -1;
  }
  std::memcpy(name, found, std::strlen(found) + 1);
  return 0;
}

int GetCspProviderName(char* name) {
  if (!name) return -1;
  if (!pcsc::LoadLibrary()) return ZRSC_ERR_NO_WINSCARD;
  if (!pcsc::ConnectFirstReader()) {
    pcsc::FreeLibrary();
    return ZRSC_ERR_CONNECT_FAIL;
  }
  int rc = CspNameOnConnection(name);
  // The result is held in rc so that the connection and the library are given up on failure as
  // well; this variant leaves the card as it is instead of powering it down.
  pcsc::Disconnect2();
  pcsc::FreeLibrary();
  return rc;
}

int ReadSerialFromHsm(char** serial) {
  static constexpr char kHsmReader[] = "Samsung ElectronicsCo., Ltd S3FC9UB USB Smart Card II";
  // The caller supplies the buffer behind *serial; it must take the answer and a terminator, 17
  // bytes for a full 16-byte serial.
  if (!serial || !*serial) return -1;
  if (!pcsc::LoadLibrary()) return ZRSC_ERR_NO_WINSCARD;
  pcsc::ClearConnection();
  std::vector<std::string> readers;
  if (!pcsc::ListReaders(readers)) {
    pcsc::FreeLibrary();
    return ZRSC_ERR_CONNECT_FAIL;
  }
  int rc = -1;
  for (const auto& r : readers) {
    // Compares only the beginning, so a reader name with a suffix such as " 0" still matches.
    if (r.compare(0, sizeof kHsmReader - 1, kHsmReader) != 0) continue;
    if (!pcsc::ConnectReader(r)) {
      pcsc::FreeLibrary();
      return ZRSC_ERR_CONNECT_FAIL;
    }
    plat::SecureBytes data;
    if (cmd::GetData(pcsc::Card(), 0x01, 0x11, 16, data)) {
      std::memcpy(*serial, data.data(), data.size());
      (*serial)[data.size()] = 0;
      rc = 0;
    }
    // Only the first matching reader is asked; if its read fails, rc stays -1.
    break;
  }
  pcsc::Disconnect();
  pcsc::FreeLibrary();
  return rc;
}

}  // namespace zrsc
