// The card commands. Each returns true for success; reads hand back the
// payload in a wiping buffer (keys pass through them).
#pragma once
#include <cstdint>
#include <string_view>

#include "channel.h"

namespace zrsc::cmd {

bool SelectFile(Channel& ch, std::string_view file_id, std::string_view aid);   // by id (P1 01), else by AID
bool SelectFile2(Channel& ch, std::string_view file_id, std::string_view aid);  // P1 00 for both
bool SelectById(Channel& ch, std::string_view file_id);                          // P1 00, no AID fallback
bool VerifyPin(Channel& ch, std::string_view pin);
// tries: -1 at the start; 63 Cx gives x, 69 84 gives 0, any other refusal -1.
bool VerifyPinWithRC(Channel& ch, std::string_view pin, int& tries);

bool ReadFile(Channel& ch, std::string_view file_id, int records, plat::SecureBytes& out);   // by SFI, length-driven
bool ReadFile2(Channel& ch, std::string_view file_id, int records, plat::SecureBytes& out);  // by SFI, record count
bool ReadFile3(Channel& ch, std::string_view file_id, int records, plat::SecureBytes& out);  // current file, record count
bool ReadIdentifyRecord(Channel& ch, std::string_view file_id, uint8_t (&record)[6]);

// How a writer that ends early at its minimum record count judges the payload.
enum class EarlyEnd {
  WholePayload,  // only when the whole payload lies in the first n records (puts)
  AsDeletes,     // when the payload is at most 50 x n bytes (the deletes' zero payloads)
};
bool UpdateFile(Channel& ch, std::string_view file_id, int records, plat::ByteView data);   // by SFI
bool UpdateFile2(Channel& ch, std::string_view file_id, int records, plat::ByteView data);  // current file
bool UpdateFile3(Channel& ch, std::string_view file_id, int min_records, int records, plat::ByteView data,
                 EarlyEnd rule);

// GET DATA: the answer's data up to a zero byte, at most le bytes.
bool GetData(Channel& ch, uint8_t p1, uint8_t p2, uint8_t le, plat::SecureBytes& out);
// SELECT by AID; waiting receives the answer's second byte.
bool SelectApplet(Channel& ch, std::string_view aid, int& waiting);
// GET RESPONSE: the answer as it comes, unchecked.
void GetResponse(Channel& ch, uint8_t le, plat::SecureBytes& answer);

}  // namespace zrsc::cmd
