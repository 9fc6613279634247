/*
 * Builds smart card commands byte by byte, sends them through a Channel and judges the answers by
 * their leading or trailing status bytes. The reads treat a file as numbered records forming one
 * stream, two length bytes and then the payload, so record 1 yields two payload bytes fewer than a
 * full later record. Each record's data goes to its own offset in a PayloadAssembler, while the
 * writers cut a prepared stream into equal pieces and send one per record. Functions that work on
 * the current file need a successful select on the same channel first; the SFI variants put the
 * file's short identifier into P2.
 */
#include "commands.h"

#include <algorithm>

#include "records.h"

namespace zrsc::cmd {
namespace {

using plat::SecureBytes;

bool Send(Channel& ch, const SecureBytes& command, SecureBytes& answer) { return ch.Transmit(command, answer); }

SecureBytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) { return SecureBytes{cla, ins, p1, p2}; }

// One SELECT; success when the first byte or the status byte says so.
bool SelectOnce(Channel& ch, uint8_t p1, const SecureBytes& name) {
  SecureBytes c = Apdu(0x00, 0xA4, p1, 0x00), answer;
  c.push_back(uint8_t(name.size()));
  c.insert(c.end(), name.begin(), name.end());
  return Send(ch, c, answer) && (FirstOk(answer) || StatusOk(answer));
}

// Both strings must parse as hex before anything is sent, so a malformed AID fails the call even
// when the id alone would have selected the file. The AID goes out only after the id was refused.
bool SelectWith(Channel& ch, uint8_t p1_id, uint8_t p1_aid, std::string_view file_id, std::string_view aid) {
  SecureBytes id, aid_bytes;
  if (!HexToBytes(file_id, id) || !HexToBytes(aid, aid_bytes)) return false;
  return SelectOnce(ch, p1_id, id) || SelectOnce(ch, p1_aid, aid_bytes);
}

// VERIFY with the PIN in 8 zero-padded bytes; again with P2 0x81 when the
// card does not know the reference (6A 88) or the file (6A 82).
bool Verify(Channel& ch, std::string_view pin, SecureBytes& answer) {
  SecureBytes c = Apdu(0x00, 0x20, 0x00, 0x01);
  c.push_back(0x08);
  for (size_t i = 0; i < 8; ++i) c.push_back(i < pin.size() ? uint8_t(pin[i]) : 0);
  if (!Send(ch, c, answer)) return false;
  // The second attempt overwrites the first answer, so a caller that reads a retry counter from it
  // sees the counter for the reference that was really tried. Other refusals are not repeated,
  // since a further VERIFY could cost the user another try.
  if (answer.size() >= 2 && answer[0] == 0x6A && (answer[1] == 0x88 || answer[1] == 0x82)) {
    c[3] = 0x81;
    if (!Send(ch, c, answer)) return false;
  }
  return FirstOk(answer);
}

bool AnswerSizeOk(const SecureBytes& a) { return a.size() >= 2 && a.size() <= kMaxAnswer; }

// The record-count-driven read of records 1..r with the given P2.
bool ReadByCount(Channel& ch, std::string_view file_id, int records, uint8_t p2, bool check_first, SecureBytes& out) {
  if (records < 1 || records > 255) return false;
  const size_t piece = PieceSize(records);
  const uint8_t le = records == 1 ? 42 : 52;
  PayloadAssembler payload(size_t(records) * piece);
  // Counts placed records. A refused, unsent or empty record ends the loop but keeps what came
  // before it, so the call fails only if record 1 gave nothing or an answer or placement was
  // invalid.
  int read = 0;
  for (int k = 1; k <= records; ++k) {
    SecureBytes c = Apdu(0x00, 0xB2, uint8_t(k), p2), answer;
    c.push_back(le);
    if (!Send(ch, c, answer)) break;
    if (!AnswerSizeOk(answer)) return false;
    if (!StatusOk(answer)) break;
    auto rec = SplitRecordAnswer(answer);
    if (!rec) break;  // a record of no bytes: nothing more to take
    plat::ByteReader data(rec->data);
    plat::ByteView piece_bytes;
    if (k == 1) {
      if (rec->length < 2) {
        if (check_first) return false;
        break;
      }
      // Consumes the two leading length bytes without using their value: here the record count and
      // the taken bytes decide the size, unlike in ReadFile.
      plat::ByteView head;
      if (!data.Bytes(std::min<size_t>(2, data.remaining()), head)) return false;
      size_t want = std::min<size_t>(rec->length - 2, data.remaining());
      data.Bytes(want, piece_bytes);
      if (check_first && (piece_bytes.empty() || piece_bytes[0] == 0)) return false;
      if (!payload.Place(0, piece_bytes)) return false;
    } else {
      size_t want = std::min<size_t>(rec->length, data.remaining());
      data.Bytes(want, piece_bytes);
      // Record 1 gave two bytes to the length, so every later record sits two bytes earlier in the
      // payload: with 50-byte pieces record 2 starts at 48 and record 3 at 98.
      if (!payload.Place(size_t(k - 1) * piece - 2, piece_bytes)) return false;
    }
    ++read;
  }
  if (read == 0) return false;
  size_t len = payload.taken();
  plat::ByteView got(payload.bytes().data(), len);
  // Records may carry padding after the content; for DER files the element's own length replaces
  // the count of bytes taken.
  if (IsDerFile(file_id)) len = DerElementLength(got);
  out.assign(payload.bytes().begin(), payload.bytes().begin() + long(len));
  return true;
}

// The third parameter byte counts the data field: tag 0x70, a length byte and the piece. One
// record gives 0x2A = 42 = 2 + 40, several give 0x34 = 52 = 2 + 50, so piece must be exactly 40 or
// 50 bytes long.
SecureBytes RecordCommand(uint8_t ins, uint8_t p1, uint8_t p2, int records, plat::ByteView piece) {
  SecureBytes c = Apdu(0x00, ins, p1, p2);
  bool small = records == 1;
  c.push_back(small ? 0x2A : 0x34);
  c.push_back(0x70);
  c.push_back(small ? 0x28 : 0x32);
  c.insert(c.end(), piece.begin(), piece.end());
  return c;
}

// The writers' common loop. min_records 0: no early end.
bool Update(Channel& ch, std::string_view file_id, int min_records, int records, plat::ByteView data, bool by_sfi,
            EarlyEnd rule) {
  if (records < 1 || records > 255) return false;
  const uint8_t sfi = SfiOf(file_id);
  // P2 holds the short identifier in its upper five bits; the low bits 100 say that P1 is a record
  // number. SFI 3 gives 0x1C for an update and 0x18 for an append. Identifier 0 means the current
  // file.
  const uint8_t p2_update = by_sfi ? uint8_t(sfi * 8 + 4) : 0x04;
  const uint8_t p2_append = by_sfi ? uint8_t(sfi * 8) : 0x00;
  const size_t piece = PieceSize(records);
  SecureBytes stream = LayOutStream(data, records);
  // A put ends early only when its whole stream lies in the first n records;
  // the deletes keep the looser rule their zero payloads rely on.
  const size_t early_limit =
      rule == EarlyEnd::WholePayload ? size_t(min_records) * kRecordData - 2 : size_t(min_records) * kRecordData;
  // Records are updated in place until the card first refuses one, then appended. Once an append
  // has succeeded the remaining pieces must be appended too, in order, as an append takes no
  // record number.
  bool appending = false;
  for (int k = 1; k <= records; ++k) {
    plat::ByteView chunk(stream.data() + size_t(k - 1) * piece, piece);
    SecureBytes answer;
    if (!appending) {
      if (!Send(ch, RecordCommand(0xDC, uint8_t(k), p2_update, records, chunk), answer)) return false;
      if (FirstOk(answer)) continue;
      SecureBytes append = RecordCommand(0xE2, 0x00, p2_append, records, chunk);
      // k - 1 records have been updated by now. The append is still tried, but its answer does not
      // matter.
      if (min_records > 0 && k - 1 >= min_records && data.size() <= early_limit) {
        Send(ch, append, answer);
        return true;  // the payload is already stored; the rest is padding
      }
      if (!Send(ch, append, answer) || !FirstOk(answer)) return false;
      appending = true;
      continue;
    }
    if (!Send(ch, RecordCommand(0xE2, 0x00, p2_append, records, chunk), answer) || !FirstOk(answer)) return false;
  }
  return true;
}

}  // namespace

bool SelectFile(Channel& ch, std::string_view file_id, std::string_view aid) { return SelectWith(ch, 0x01, 0x04, file_id, aid); }
bool SelectFile2(Channel& ch, std::string_view file_id, std::string_view aid) { return SelectWith(ch, 0x00, 0x00, file_id, aid); }

bool SelectById(Channel& ch, std::string_view file_id) {
  SecureBytes id;
  return HexToBytes(file_id, id) && SelectOnce(ch, 0x00, id);
}

bool VerifyPin(Channel& ch, std::string_view pin) {
  SecureBytes answer;
  return Verify(ch, pin, answer);
}

bool VerifyPinWithRC(Channel& ch, std::string_view pin, int& tries) {
  // Set before sending, so a correct PIN also leaves -1 rather than a count.
  tries = -1;
  SecureBytes answer;
  if (Verify(ch, pin, answer)) return true;
  if (answer.size() >= 2 && answer[0] == 0x63) tries = answer[1] & 0x0F;
  else if (answer.size() >= 2 && answer[0] == 0x69 && answer[1] == 0x84) tries = 0;
  return false;
}

bool ReadFile(Channel& ch, std::string_view file_id, int records, SecureBytes& out) {
  if (records < 1 || records > 255) return false;
  const uint8_t p2 = uint8_t(SfiOf(file_id) * 8 + 4);
  SecureBytes c = Apdu(0x00, 0xB2, 0x01, p2), answer;
  c.push_back(0x04);
  if (!Send(ch, c, answer) || !AnswerSizeOk(answer) || !StatusOk(answer)) return false;
  // The first read asks for four bytes only: two are skipped and the next two are the payload
  // length, high byte first. The bytes 01 2C give n = 300.
  plat::ByteReader head(plat::ByteView(answer).first(answer.size() - 2));
  uint16_t n = 0;
  if (!head.Skip(2) || !head.U16BE(n)) return false;
  const size_t capacity = size_t(records) * kRecordData;
  if (n > capacity) return false;
  // Rounds the n + 2 stream bytes up to whole 50-byte records: n = 48 fills one record exactly and
  // gives 49 / 50 + 1 = 1, n = 49 gives 2, n = 300 gives 7.
  const int count = (n + 1) / 50 + 1;
  PayloadAssembler payload(capacity);
  for (int k = 1; k <= count; ++k) {
    SecureBytes rc = Apdu(0x00, 0xB2, uint8_t(k), p2);
    rc.push_back(n < 50 ? uint8_t(n + 4) : 52);
    if (!Send(ch, rc, answer) || !AnswerSizeOk(answer) || !StatusOk(answer)) return false;
    auto rec = SplitRecordAnswer(answer);
    if (!rec) return false;
    plat::ByteReader data(rec->data);
    plat::ByteView piece;
    if (k == 1) {
      if (rec->length < 2 || !data.Skip(2)) return false;
      data.Bytes(std::min<size_t>(rec->length - 2, data.remaining()), piece);
      if (!payload.Place(0, piece)) return false;
    } else {
      data.Bytes(std::min<size_t>(rec->length, data.remaining()), piece);
      if (!payload.Place(size_t(k - 1) * kRecordData - 2, piece)) return false;
    }
  }
  // A card that answered fewer bytes than its length field promised has not
  // given the payload: no short read passes as a whole one.
  if (payload.filled() < n) return false;
  out.assign(payload.bytes().begin(), payload.bytes().begin() + n);
  return true;
}

bool ReadFile2(Channel& ch, std::string_view file_id, int records, SecureBytes& out) {
  return ReadByCount(ch, file_id, records, uint8_t(SfiOf(file_id) * 8 + 4), true, out);
}

bool ReadFile3(Channel& ch, std::string_view file_id, int records, SecureBytes& out) {
  // P2 0x04 carries no identifier, so the file selected last is read. A payload starting with a
  // zero byte is accepted here, while ReadFile2 turns it down.
  return ReadByCount(ch, file_id, records, 0x04, false, out);
}

bool ReadIdentifyRecord(Channel& ch, std::string_view file_id, uint8_t (&record)[6]) {
  SecureBytes c = Apdu(0x00, 0xB2, 0x01, uint8_t(SfiOf(file_id) * 8 + 4)), answer;
  c.push_back(0x06);
  if (!Send(ch, c, answer) || !StatusOk(answer)) return false;
  // An answer under two bytes would wrap to a huge length, which the next check rejects. A shorter
  // record is padded with zeros, and record stays untouched on failure.
  size_t len = answer.size() - 2;
  if (len > sizeof record) return false;
  std::fill(std::begin(record), std::end(record), 0);
  std::copy_n(answer.begin(), len, record);
  return true;
}

bool UpdateFile(Channel& ch, std::string_view file_id, int records, plat::ByteView data) {
  // With no minimum count the early end cannot happen, so the rule passed here has no effect.
  return Update(ch, file_id, 0, records, data, true, EarlyEnd::WholePayload);
}

bool UpdateFile2(Channel& ch, std::string_view file_id, int records, plat::ByteView data) {
  return Update(ch, file_id, 0, records, data, false, EarlyEnd::WholePayload);
}

bool UpdateFile3(Channel& ch, std::string_view file_id, int min_records, int records, plat::ByteView data, EarlyEnd rule) {
  if (min_records > records) return false;
  return Update(ch, file_id, min_records, records, data, true, rule);
}

bool GetData(Channel& ch, uint8_t p1, uint8_t p2, uint8_t le, SecureBytes& out) {
  SecureBytes c = Apdu(0x00, 0xCA, p1, p2), answer;
  c.push_back(le);
  if (!Send(ch, c, answer) || !StatusOk(answer)) return false;
  out.clear();
  // i + 2 < size keeps the two status bytes out of the data. If the first byte is zero, out is
  // empty and the call still succeeds.
  for (size_t i = 0; i + 2 < answer.size() && i < le && answer[i]; ++i) out.push_back(answer[i]);
  return true;
}

bool SelectApplet(Channel& ch, std::string_view aid, int& waiting) {
  SecureBytes aid_bytes, answer;
  if (!HexToBytes(aid, aid_bytes)) return false;
  SecureBytes c = Apdu(0x00, 0xA4, 0x04, 0x00);
  c.push_back(uint8_t(aid_bytes.size()));
  c.insert(c.end(), aid_bytes.begin(), aid_bytes.end());
  if (!Send(ch, c, answer) || !FirstOk(answer)) return false;
  // In ISO 7816 an answer of 61 xx announces xx waiting bytes, the number GetResponse takes as le.
  // On failure waiting keeps its old value.
  waiting = answer.size() >= 2 ? answer[1] : 0;
  return true;
}

void GetResponse(Channel& ch, uint8_t le, SecureBytes& answer) {
  SecureBytes c = Apdu(0x00, 0xC0, 0x00, 0x00);
  c.push_back(le);
  // Clearing makes a failed transmission show as an empty answer, the only sign of it the caller
  // gets.
  if (!Send(ch, c, answer)) answer.clear();
}

}  // namespace zrsc::cmd
