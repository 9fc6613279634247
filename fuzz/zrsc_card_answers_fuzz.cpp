// The IC card library's commands other than the record reads, on arbitrary
// card answers (a script as in the record-read target: one byte choosing the
// command and its parameter, then the answers): SELECT, VERIFY and its tries count, GET DATA,
// the CSP applet's answer, and the writers, whose answers decide between
// update, append and an early end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands.h"
#include "files.h"
#include "queries.h"
#include "records.h"
#include "scripted_card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::ByteReader in(data, size);
  uint8_t choice = 0;
  if (!in.U8(choice)) return 0;
  fuzzcard::Scripted card(in);
  using namespace zrsc;
  const int op = choice % 6, param = choice / 6;
  switch (op) {
    case 0:
      cmd::SelectFile(card, kDirSign, kAidNpki);
      cmd::SelectFile2(card, kFileSignCert, kAidGpki);
      break;
    case 1: {
      int tries = 99;
      bool ok = cmd::VerifyPinWithRC(card, "12345678", tries);
      if (tries < -1 || tries > 15 || (ok && tries != -1)) std::abort();
      cmd::VerifyPin(card, "1234");
      break;
    }
    case 2: {
      plat::SecureBytes out;
      const uint8_t le = uint8_t(param);
      if (cmd::GetData(card, 0x01, 0x11, le, out) &&
          (out.size() > le || (!out.empty() && std::memchr(out.data(), 0, out.size()))))
        std::abort();
      break;
    }
    case 3: {
      int waiting = 0;
      if (!cmd::SelectApplet(card, kAidCsp, waiting)) break;
      if (waiting < 0 || waiting > 255) std::abort();
      plat::SecureBytes answer;
      cmd::GetResponse(card, uint8_t(waiting), answer);
      char name[28];
      std::memset(name, 0x55, sizeof name);
      if (CspNameOfAnswer(answer, name) == 0 && name[0] != 0x55 && !std::memchr(name, 0, sizeof name)) std::abort();
      break;
    }
    default: {
      // The payload is a length of the choice's record count, as the writers' callers check it first.
      const int records = 1 + param % 40;
      std::vector<uint8_t> payload(PayloadCapacity(records) * (param & 1) / 2 + 1, 0x5A);
      if (op == 4) {
        cmd::UpdateFile(card, kFileSignKey, records, payload);
        cmd::UpdateFile2(card, kFileSignCert, records, payload);
      } else {
        int min = records / 2;
        cmd::UpdateFile3(card, kFileKmKey, min, records, payload,
                         param & 2 ? cmd::EarlyEnd::WholePayload : cmd::EarlyEnd::AsDeletes);
      }
      break;
    }
  }
  return 0;
}
