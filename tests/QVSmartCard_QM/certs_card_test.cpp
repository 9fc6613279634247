// Certificate-and-key sets on the card, through a real pcscd: reads, writes,
// deletes and counts by card kind, the wrappers, and the APDUs they send.
#include <algorithm>

#include "card_fixture.h"
#include "commands.h"
#include "pcsc.h"

using namespace zrsc_test;

namespace {

int Count(int (*fn)(int*) = ZRSC_GetCertListNumber) {
  int count = -7;
  int rc = fn(&count);
  return rc == 0 ? count : rc * 10;
}

int Put(const Blob& cert, const Blob& key, const Blob& random = {}) {
  return ZRSC_PutCertKey(0, cert.data(), int(cert.size()), key.data(), int(key.size()),
                         random.empty() ? nullptr : random.data(), int(random.size()));
}

// Record P2 of a file by SFI (READ and UPDATE) and of APPEND.
std::string ReadOf(int sfi, int record) {
  char b[16];
  snprintf(b, sizeof b, "00B2%02X%02X", record & 0xFF, (sfi * 8 + 4) & 0xFF);
  return b;
}

}  // namespace

TEST_F(CardTest, ASetWrittenReadsBackOnEveryCardKindAndADeleteLeavesNothing) {
  const Blob cert = Der(900, 3), key = Der(640, 4), random = Bytes(20, 5);
  for (int kind : {1, 2, 3, 6}) {
    SCOPED_TRACE(kind);
    PkiCard card;
    card.atr = AtrOfKind(kind);
    Connected(card);
    EXPECT_EQ(Count(), 0);
    ASSERT_EQ(Put(cert, key, random), 0);
    EXPECT_EQ(Count(), 1);
    SetRead r = ReadNpki();
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.cert, cert);
    EXPECT_EQ(r.key, key);
    // Length-driven reads end at the stored length; counted ones return the
    // whole record, padding included.
    ASSERT_GE(r.random.size(), random.size());
    EXPECT_EQ(Blob(r.random.begin(), r.random.begin() + long(random.size())), random);
    EXPECT_EQ(r.random.size() == random.size(), kind == 1 || kind == 2);
    EXPECT_EQ(ZRSC_DeleteCertKeyByIndex(0), 0);
    EXPECT_EQ(Count(), 0);
    ZRSC_DisconnectCard();
  }
}

TEST_F(CardTest, ReadingOnALengthDrivenKindSendsTheDocumentedCommands) {
  PkiCard card;
  card.identify = true;
  card.key = Der(120, 1);
  card.cert = Der(160, 2);
  card.random = Bytes(20, 3);
  PcscRig& rig = Connected(card);
  SetRead r = ReadNpki();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.key, card.key);
  EXPECT_FALSE(r.random_read);  // the card has an identify record
  std::vector<std::string> want = {
      "00A4010002F306", "00A4040007D4106509900030", "00B2013406",  // identify test
      "00A4010002F300", "00A4040007D4106509900030",                // the set's directory
      "00200001083132333400000000",                                 // then the PIN
      "00B2011C04", "00B2011C34", "00B2021C34", "00B2031C34",       // key: 120 bytes in three records
      "00B2012404", "00B2012434", "00B2022434", "00B2032434", "00B2042434",  // certificate: 160 bytes
  };
  EXPECT_EQ(rig.Apdus(), want);
}

TEST_F(CardTest, CountDrivenAndCurrentFileReadsFollowTheKind) {
  PkiCard sfi, current;
  sfi.atr = AtrOfKind(3);
  sfi.key = Der(100, 1);
  sfi.cert = Der(100, 2);
  current.reader = "{R1}";
  current.atr = AtrOfKind(6);
  current.key = sfi.key;
  current.cert = sfi.cert;
  PcscRig& rig = Rig(sfi.Config() + current.Config(), 2);
  ZRSC_SetPassword("1234");
  ASSERT_TRUE(zrsc::pcsc::LoadLibrary());
  ASSERT_TRUE(zrsc::pcsc::ConnectReader(rig.Reader(0)));
  zrsc::ReadAtrAndKind();
  SetRead r = ReadNpki(false);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.key, sfi.key);  // cut at its DER length
  // Kinds 0, 3 and 5: every record by SFI, 30 for the key, 40 for the certificate.
  std::vector<std::string> key_reads, cert_reads;
  for (const auto& a : WithPrefix(rig.Apdus(0), "00B2")) {
    if (a.substr(6, 2) == "1C") key_reads.push_back(a);
    if (a.substr(6, 2) == "24") cert_reads.push_back(a);
  }
  ASSERT_EQ(key_reads.size(), 30u);
  ASSERT_EQ(cert_reads.size(), 40u);
  EXPECT_EQ(key_reads[0], "00B2011C34");
  EXPECT_EQ(key_reads[29], "00B21E1C34");
  EXPECT_EQ(cert_reads[39], "00B2282434");
  zrsc::pcsc::Disconnect();
  ASSERT_TRUE(zrsc::pcsc::ConnectReader(rig.Reader(1)));
  zrsc::ReadAtrAndKind();
  rig.ClearTrace();
  r = ReadNpki(false);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.cert, sfi.cert);
  auto apdus = rig.Apdus(1);
  auto select_key = std::find(apdus.begin(), apdus.end(), "00A4000002F303");
  ASSERT_NE(select_key, apdus.end());
  EXPECT_EQ(*(select_key + 1), "00B2010434");  // kind 6: the current file, 14 records
  EXPECT_EQ(WithPrefix(apdus, "00B2").size(), 1u + 14u + 28u);  // the identify record, key, certificate
}

TEST_F(CardTest, TooLongDataIsRefusedBeforeAnythingIsSent) {
  PkiCard card;
  card.atr = AtrOfKind(3);
  PcscRig& rig = Connected(card);
  EXPECT_EQ(Put(Der(500, 1), Der(50 * 30 - 1, 2)), ZRSC_ERR_CARD_FULL);  // the key file holds 1,498 bytes
  EXPECT_EQ(Put(Der(50 * 40 - 1, 1), Der(500, 2)), ZRSC_ERR_CARD_FULL);
  EXPECT_EQ(Put(Der(500, 1), Der(500, 2), Bytes(39, 3)), ZRSC_ERR_CARD_FULL);
  EXPECT_TRUE(rig.Apdus().empty());
  // The largest key fits, and a by-SFI kind reads it back whole.
  const Blob big = Der(50 * 30 - 2, 7);
  ASSERT_EQ(Put(Der(500, 1), big), 0);
  EXPECT_EQ(ReadNpki(false).key, big);
}

TEST_F(CardTest, AFailedCertificateWriteLeavesNoSetBehind) {
  PkiCard card;
  card.key = Der(300, 1);
  card.cert = Der(400, 2);
  card.extra = {"refuse_update F304 0", "refuse_append F304"};
  Connected(card);
  ASSERT_EQ(Count(), 1);
  EXPECT_EQ(Put(Der(500, 3), Der(320, 4)), ZRSC_ERR_CARD_WRITE_ERROR);
  // Neither the new key with the old certificate nor the new key alone stays.
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(ReadNpki(false).rc, ZRSC_ERR_CARD_READ_ERROR);
}

TEST_F(CardTest, AWriteEndsEarlyOnlyWhenThePayloadIsAlreadyStored) {
  // The key file holds 30 records; the card refuses to update the fifteenth
  // and later ones and has no room to append.
  PkiCard card;
  card.key = Der(1000, 1);
  card.extra = {"refuse_update F303 14"};
  PcscRig& rig = Connected(card);
  const Blob fits = Der(14 * 50 - 2, 5);  // the stream fills exactly fourteen records
  ASSERT_EQ(Put(Der(300, 2), fits), 0);
  EXPECT_EQ(WithPrefix(rig.Apdus(), "00E20018").size(), 1u);  // one append attempt, then done
  EXPECT_EQ(ReadNpki(false).key, fits);
  // One byte more would be lost in record fifteen: the write fails instead.
  EXPECT_EQ(Put(Der(300, 2), Der(14 * 50 - 1, 6)), ZRSC_ERR_CARD_WRITE_ERROR);
}

TEST_F(CardTest, TheRandomValueFollowsTheIdentifyRecord) {
  PkiCard with_id, without_id;
  with_id.identify = true;
  without_id.reader = "{R1}";
  without_id.key = Der(100, 1);
  without_id.cert = Der(200, 2);
  without_id.random = Bytes(10, 3);
  PcscRig& rig = Rig(with_id.Config() + without_id.Config(), 2);
  ZRSC_SetPassword("1234");
  ASSERT_TRUE(zrsc::pcsc::LoadLibrary());
  ASSERT_TRUE(zrsc::pcsc::ConnectReader(rig.Reader(0)));
  zrsc::ReadAtrAndKind();
  ASSERT_EQ(Put(Der(200, 1), Der(100, 2), Bytes(10, 3)), 0);
  EXPECT_TRUE(WithPrefix(rig.Apdus(0), "00DC012C").empty());  // no random written
  EXPECT_TRUE(WithPrefix(rig.Apdus(0), "00E20028").empty());
  zrsc::pcsc::Disconnect();
  ASSERT_TRUE(zrsc::pcsc::ConnectReader(rig.Reader(1)));
  zrsc::ReadAtrAndKind();
  rig.ClearTrace();
  unsigned char *cert = nullptr, *key = nullptr;
  int cert_len = 0, key_len = 0;
  ASSERT_EQ(ZRSC_GetCertKeyByDN("cn=anything", &cert, &cert_len, &key, &key_len), 0);
  EXPECT_EQ(Blob(key, key + key_len), without_id.key);
  EXPECT_EQ(Blob(cert, cert + cert_len), without_id.cert);
  ZRSC_Free(cert);
  ZRSC_Free(key);
  EXPECT_TRUE(WithPrefix(rig.Apdus(1), ReadOf(5, 1)).empty());  // no random outputs: no random read
  SetRead r = ReadNpki();
  EXPECT_EQ(r.random, without_id.random);
}

TEST_F(CardTest, CountsReportRefusedPinsAndEmptyKeys) {
  PkiCard zero_key;
  zero_key.key = Blob(200, 0);
  zero_key.cert = Der(200, 1);
  Connected(zero_key, "9999");
  int count = -5;
  EXPECT_EQ(ZRSC_GetCertListNumber(&count), ZRSC_ERR_CARD_ACCESS_DENIED);
  EXPECT_EQ(count, 2);
  ZRSC_SetPassword("1234");
  EXPECT_EQ(Count(), 0);
}

TEST_F(CardTest, GpkiSetsAndTheWrappersChooseByCertflag) {
  PkiCard card;  // an NPKI applet without a set, and a GPKI set
  card.gpki = true;
  card.gpki_km = true;
  card.atr = AtrOfKind(3);
  card.gkey = Der(300, 1);
  card.gcert = Der(700, 2);
  card.km_key = Der(200, 3);
  card.km_cert = Der(600, 4);
  PcscRig& rig = Connected(card);
  int flag = 3, total = -1, npki = 0, gpki = 0;
  EXPECT_EQ(ZRSC_GetCertListNumberWRAP(&flag, &total, &npki, &gpki), 0);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(flag, 2);
  flag = 7;
  EXPECT_EQ(ZRSC_GetCertListNumberWRAP(&flag, &total, &npki, &gpki), -1);
  EXPECT_EQ(total, 0);

  unsigned char *c = nullptr, *k = nullptr, *r = nullptr;
  int cl = 0, kl = 0, rl = 0;
  ASSERT_EQ(ZRSC_GetCertKeyByIndexWRAP(0, 2, &c, &cl, &k, &kl, &r, &rl), 0);
  EXPECT_EQ(Blob(c, c + cl), card.gcert);
  ZRSC_Free(c);
  ZRSC_Free(k);
  ZRSC_Free(r);
  rig.ClearTrace();
  ASSERT_EQ(ZRSC_GetCertKeyByIndexKmWRAP(0, 2, &c, &cl, &k, &kl), 0);
  EXPECT_EQ(Blob(k, k + kl), card.km_key);
  EXPECT_EQ(Blob(c, c + cl), card.km_cert);
  ZRSC_Free(c);
  ZRSC_Free(k);
  EXPECT_EQ(rig.Apdus().at(0), "00A4010002E400");  // GPKI KM reads use E400
  EXPECT_EQ(WithPrefix(rig.Apdus(), "00B2").size(), 16u + 29u);

  rig.ClearTrace();
  c = k = nullptr;
  EXPECT_EQ(ZRSC_GetCertKeyByIndexKmWRAP(0, 3, &c, &cl, &k, &kl), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(ZRSC_DeleteCertKeyByIndexWRAP(4, 0), 0);
  EXPECT_EQ(ZRSC_DeleteCertKeyByIndexKmWRAP(4, 0), -1);
  EXPECT_EQ(ZRSC_GetCertKeyByIndexWRAP(0, 3, &c, &cl, &k, &kl, nullptr, nullptr), -1);
  EXPECT_EQ(ZRSC_PutCertKeyWRAP(4, 0, card.gcert.data(), 10, card.gkey.data(), 10, nullptr, 0), -1);
  EXPECT_TRUE(rig.Apdus().empty());

  // A GPKI write and delete through the wrappers.
  const Blob new_cert = Der(800, 9), new_key = Der(400, 8);
  ASSERT_EQ(ZRSC_PutCertKeyWRAP(2, 0, new_cert.data(), int(new_cert.size()), new_key.data(), int(new_key.size()),
                                nullptr, 0),
            0);
  SetRead back = ReadWith(ZRSC_GetCertKeyByIndex4GPKI, false);
  EXPECT_EQ(back.key, new_key);
  EXPECT_EQ(back.cert, new_cert);
  EXPECT_EQ(ZRSC_DeleteCertKeyByIndexWRAP(2, 0), 0);
  EXPECT_EQ(Count(ZRSC_GetCertListNumber4GPKI), 0);
}

TEST_F(CardTest, CourtSetsGoWithoutAnyPin) {
  PkiCard card;
  card.npki = false;
  card.court = true;
  PcscRig& rig = Connected(card, "");
  const Blob cert = Der(1000, 1), key = Der(500, 2), random = Bytes(30, 3);
  EXPECT_EQ(Count(ZRSC_GetCertListNumber4Court), 0);
  ASSERT_EQ(ZRSC_PutCertKey4Court(0, cert.data(), int(cert.size()), key.data(), int(key.size()), random.data(),
                                  int(random.size())),
            0);
  EXPECT_EQ(Count(ZRSC_GetCertListNumber4Court), 1);
  SetRead r = ReadWith(ZRSC_GetCertKey4CourtByIndex, true);
  ASSERT_EQ(r.rc, 0);
  // Court files are not cut at their DER length: the whole records come back.
  ASSERT_GE(r.key.size(), key.size());
  EXPECT_EQ(Blob(r.key.begin(), r.key.begin() + long(key.size())), key);
  EXPECT_EQ(Blob(r.random.begin(), r.random.begin() + long(random.size())), random);
  EXPECT_EQ(ZRSC_DeleteCertKey4CourtByIndex(0), 0);
  EXPECT_EQ(Count(ZRSC_GetCertListNumber4Court), 0);
  EXPECT_TRUE(WithPrefix(rig.Apdus(), "0020").empty());
}

// The court selection falls back to the applet, which lands in its first
// directory; the court files answer to the signing files' SFIs there.
TEST_F(CardTest, CourtOperationsWorkInTheCourtDirectoryOrNotAtAll) {
  struct Case {
    const char* name;
    bool court;  // the card has FA00 beside F300
    int rc;
  };
  const Case cases[] = {
      {"a national card without the court directory refuses every court operation", false,
       ZRSC_ERR_CARD_READ_ERROR},
      {"a card with both directories keeps the sets apart", true, 0},
  };
  const Blob court_cert = Der(1000, 11), court_key = Der(500, 12), court_random = Bytes(30, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkiCard card;
    card.key = Der(600, 1);
    card.cert = Der(900, 2);
    card.random = Bytes(20, 3);
    card.court = c.court;
    Connected(card);
    EXPECT_EQ(Count(ZRSC_GetCertListNumber4Court), c.rc ? c.rc * 10 : 0) << "the national key is no court set";
    EXPECT_EQ(ZRSC_PutCertKey4Court(0, court_cert.data(), int(court_cert.size()), court_key.data(),
                                    int(court_key.size()), court_random.data(), int(court_random.size())),
              c.rc);
    SetRead court = ReadWith(ZRSC_GetCertKey4CourtByIndex, true);
    EXPECT_EQ(court.rc, c.rc);
    if (c.rc == 0) {
      ASSERT_GE(court.key.size(), court_key.size());
      EXPECT_EQ(Blob(court.key.begin(), court.key.begin() + long(court_key.size())), court_key);
    }
    SetRead national = ReadNpki();
    ASSERT_EQ(national.rc, 0);
    EXPECT_EQ(national.key, card.key);
    EXPECT_EQ(national.cert, card.cert);
    EXPECT_EQ(national.random, card.random);
    EXPECT_EQ(ZRSC_DeleteCertKey4CourtByIndex(0), c.rc);
    EXPECT_EQ(Count(), 1) << "a court delete leaves the national set";
    ZRSC_DisconnectCard();
  }
}

// Kinds 1, 2 and 4 write keys and certificates past 14 and 28 records (up
// to 30/40 for NPKI, 16/29 for GPKI): what they write reads back and counts.
TEST_F(CardTest, LengthDrivenKindsReadBackTheLargestSetsTheirWritersStore) {
  struct Case {
    int kind;
    bool gpki;
    size_t key, cert;
  };
  const Case cases[] = {
      {1, false, 1329, 1900}, {2, false, 50 * 30 - 2, 50 * 40 - 2}, {4, false, 1329, 1900},
      {2, true, 50 * 16 - 2, 50 * 29 - 2}, {4, true, 760, 1420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.gpki ? " GPKI" : " NPKI"));
    PkiCard card;
    card.atr = AtrOfKind(c.kind);
    card.gpki = c.gpki;
    Connected(card);
    const Blob cert = Der(c.cert, 1), key = Der(c.key, 2);
    auto put = c.gpki ? ZRSC_PutCertKey4GPKI : ZRSC_PutCertKey;
    ASSERT_EQ(put(0, cert.data(), int(cert.size()), key.data(), int(key.size()), nullptr, 0), 0);
    EXPECT_EQ(Count(c.gpki ? ZRSC_GetCertListNumber4GPKI : ZRSC_GetCertListNumber), 1);
    SetRead r = ReadWith(c.gpki ? ZRSC_GetCertKeyByIndex4GPKI : ZRSC_GetCertKeyByIndex, false);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.cert, cert);
    ZRSC_DisconnectCard();
  }
}

TEST_F(CardTest, KmSetsOfTheNpkiApplet) {
  PkiCard card;
  card.npki_km = true;
  Connected(card);
  const Blob cert = Der(900, 1), key = Der(600, 2);
  ASSERT_EQ(ZRSC_PutCertKeyKmWRAP(1, 0, cert.data(), int(cert.size()), key.data(), int(key.size())), 0);
  unsigned char *c = nullptr, *k = nullptr;
  int cl = 0, kl = 0;
  ASSERT_EQ(ZRSC_GetCertKeyByIndexKm(0, &c, &cl, &k, &kl), 0);
  EXPECT_EQ(Blob(c, c + cl), cert);
  EXPECT_EQ(Blob(k, k + kl), key);
  ZRSC_Free(c);
  ZRSC_Free(k);
  EXPECT_EQ(ZRSC_DeleteCertKeyByIndexKmWRAP(1, 0), 0);
  EXPECT_EQ(ZRSC_GetCertKeyByIndexKm(0, &c, &cl, &k, &kl), ZRSC_ERR_CARD_READ_ERROR);
}

// The key-management read fails alike for a set that is not there and one
// that cannot be read; the look at its key file tells them apart: no applet,
// no record or a deleted set's zeros hold nothing, a refused read or PIN is
// an error, and a key the read could not take is held.
TEST_F(CardTest, TheKeyManagementSetsKeyFileTellsAnEmptySetFromAnUnreadableOne) {
  struct Case {
    const char* what;
    bool applet;
    Blob key, cert;
    std::vector<std::string> extra;
    const char* pin;
    int rc, held;
  } cases[] = {
      {"no key-management applet", false, {}, {}, {}, "1234", 0, 0},
      {"a file never written", true, {}, {}, {}, "1234", 0, 0},
      {"a deleted set", true, Blob(700, 0), Blob(1400, 0), {}, "1234", 0, 0},
      {"a pair", true, Der(300, 1), Der(900, 2), {}, "1234", 0, 1},
      {"a pair whose certificate cannot be read", true, Der(300, 1), Der(900, 2), {"refuse_read F404 9"}, "1234", 0, 1},
      {"a key file that cannot be read", true, Der(300, 1), Der(900, 2), {"refuse_read F403 9"}, "1234",
       ZRSC_ERR_CARD_READ_ERROR, 0},
      {"a refused PIN", true, Der(300, 1), Der(900, 2), {}, "9999", ZRSC_ERR_CARD_ACCESS_DENIED, 0},
  };
  for (int kind : {1, 3, 6}) {  // PIN first and length-driven, counted by SFI, current file
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(kind) + ": " + c.what);
      PkiCard card;
      card.atr = AtrOfKind(kind);
      card.npki_km = c.applet;
      card.km_key = c.key;
      card.km_cert = c.cert;
      card.tries = 9;
      card.extra = c.extra;
      Connected(card, c.pin);
      unsigned char *cert = nullptr, *key = nullptr;
      int cl = 0, kl = 0;
      if (!c.extra.empty()) {
        EXPECT_EQ(ZRSC_GetCertKeyByIndexKmWRAP(0, 1, &cert, &cl, &key, &kl), ZRSC_ERR_CARD_READ_ERROR)
            << "the read cannot take it";
        ZRSC_Free(cert);
        ZRSC_Free(key);
      }
      int held = -7;
      EXPECT_EQ(ZRSC_HoldsCertKeyKmWRAP(1, &held), c.rc);
      EXPECT_EQ(held, c.held);
      ZRSC_DisconnectCard();
    }
  }
  int held = -7;
  EXPECT_EQ(ZRSC_HoldsCertKeyKmWRAP(3, &held), -1);
}

namespace {
// Every data byte of a file's records 1..n, read raw by SFI (the stored
// length field of record 1 left out).
Blob RawRecords(int sfi, int n) {
  Blob all;
  for (int k = 1; k <= n; ++k) {
    plat::SecureBytes c{0x00, 0xB2, uint8_t(k), uint8_t(sfi * 8 + 4), 0x34}, answer;
    if (!zrsc::pcsc::Card().Transmit(c, answer) || answer.size() < 4 || answer[answer.size() - 2] != 0x90) break;
    all.insert(all.end(), answer.begin() + (k == 1 ? 4 : 2), answer.end() - 2);
  }
  return all;
}
bool AllZero(const Blob& b) { return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }); }
}  // namespace

TEST_F(CardTest, NoKeyBytesStayInAnyRecordAfterADeleteOrAFailedWrite) {
  PkiCard card;
  card.atr = AtrOfKind(3);
  Connected(card);
  ASSERT_EQ(Put(Der(1500, 1), Der(1200, 2)), 0);  // the key fills 25 of its 30 records
  ASSERT_EQ(ZRSC_DeleteCertKeyByIndex(0), 0);
  Blob key_records = RawRecords(3, 30), cert_records = RawRecords(4, 40);
  EXPECT_EQ(key_records.size(), 30u * 50 - 2);
  EXPECT_TRUE(AllZero(key_records));
  EXPECT_TRUE(AllZero(cert_records));
  ZRSC_DisconnectCard();

  PkiCard refusing = card;
  refusing.key = Der(1200, 3);
  refusing.cert = Der(900, 4);
  refusing.extra = {"refuse_update F304 0", "refuse_append F304"};
  Connected(refusing);
  EXPECT_EQ(Put(Der(900, 5), Der(1300, 6)), ZRSC_ERR_CARD_WRITE_ERROR);
  EXPECT_TRUE(AllZero(RawRecords(3, 30)));
}
