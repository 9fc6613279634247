// IC card writes and deletes, each checked by reading the card back: the
// standard card through pcscd and the emulator, the vendor card through the
// fake driver; questions answered through the operator.
#include <algorithm>
#include <cstring>
#include <functional>

#include <plat/user.h>

#include "iccard_fixture.h"

namespace iccard_test {
namespace {

using plat::testop::Win;
using zrsc_test::Bytes;
using zrsc_test::Der;
using zrsc_test::PkiCard;

constexpr char kReplaceCard[] = "The card holds a certificate. Replace it?";

PkiCard NationalWithKm() {
  PkiCard card;
  card.cert = GetPki().npki;
  card.key = Der(300, 1);
  card.random = Bytes(20, 2);
  card.npki_km = true;
  card.km_cert = GetPki().gpki;
  card.km_key = Der(200, 3);
  return card;
}

struct Pairs {
  Blob cert = {}, key = {}, random = {}, kmCert = {}, kmKey = {};
};

class Writes : public IcCardTest {
 protected:
  int Put(const Pairs& p, int overwrite, char* pin, bool court = false) {
    auto ptr = [](const Blob& b) { return b.empty() ? nullptr : b.data(); };
    auto len = [](const Blob& b) { return static_cast<int>(b.size()); };
    auto fn = court ? ZRQV_PutCertKeyToICCard4Court : ZRQV_PutCertKeyToICCard;
    return fn(pin, "cn=the subject", ptr(p.cert), len(p.cert), ptr(p.key), len(p.key), ptr(p.kmCert), len(p.kmCert),
              ptr(p.kmKey), len(p.kmKey), ptr(p.random), len(p.random), overwrite, &code_, msg_);
  }
  void ExpectCardHolds(const Blob& cert, const Blob& key, const Blob& random, const Blob& kmCert, const Blob& kmKey) {
    List list;
    ASSERT_EQ(ListCard(list), 0) << msg_;
    ASSERT_EQ(list->nCount, 1);
    EXPECT_EQ(list.Cert(0), cert);
    EXPECT_EQ(list.Key(0), key);
    EXPECT_EQ(list.Random(0), random);
    EXPECT_EQ(list.KmCert(0), kmCert);
    EXPECT_EQ(list.KmKey(0), kmKey);
  }
};

TEST_F(Writes, ReplacingTheNationalCertificateAsksFirstAndNoLeavesTheCardAsItWas) {
  PkiCard card = NationalWithKm();
  Rig(card.Config());
  const Pairs next{GetPki().npki2, Der(320, 7), Bytes(20, 8), GetPki().other, Der(210, 9)};
  op_.OnMessageBox(kReplaceCard, [](Win& box) {
    EXPECT_EQ(box.Caption(), "Error");
    box.Click(IDNO);
  });
  char pin[16] = "1234";
  EXPECT_EQ(Put(next, 0, pin), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_OVERWRITE_REFUSED);
  ExpectCardHolds(card.cert, card.key, card.random, card.km_cert, card.km_key);

  op_.OnMessageBox(kReplaceCard, [](Win& box) { box.Click(IDYES); });
  ASSERT_EQ(Put(next, 0, pin), 0) << msg_;
  EXPECT_STREQ(pin, "1234");
  ExpectCardHolds(next.cert, next.key, next.random, next.kmCert, next.kmKey);
  EXPECT_EQ(op_.HandlersLeft(), 0);
}

TEST_F(Writes, ARefusedWritePutsTheReplacedPairsBack) {
  const Pki& pki = GetPki();
  ASSERT_GT(pki.npkiBig.size(), 30u * 50);
  // A long new certificate reaches the records a delete leaves alone, and the
  // card refuses them. Refusals name files of the last directory, so the
  // key-management applet is laid out here around them.
  const PkiCard base = NationalWithKm();
  const std::vector<std::string> kmApplet = {"applet D4106509900040", "dir F400",
                                             "file F403 30",          "data F403 30 " + zrsc_test::Hex(base.km_key),
                                             "file F404 40",          "data F404 40 " + zrsc_test::Hex(base.km_cert)};
  const std::vector<std::string> refuse304 = {"refuse_update F304 30", "refuse_append F304"};
  const std::vector<std::string> refuse404 = {"refuse_update F404 30", "refuse_append F404"};
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    Blob cert, kmCert;
    int code;
  } cases[] = {
      {"the signing certificate", refuse304, pki.npkiBig, pki.other, CERTMNG_ERR_ICCARD_WRITE},
      {"the key-management certificate", {}, pki.npki2, pki.npkiBig, CERTMNG_ERR_ICCARD_KM_WRITE},
  };
  cases[0].extra.insert(cases[0].extra.end(), kmApplet.begin(), kmApplet.end());
  cases[1].extra = kmApplet;
  cases[1].extra.insert(cases[1].extra.end(), refuse404.begin(), refuse404.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PkiCard card = base;
    card.npki_km = false;
    card.extra = c.extra;
    Rig(card.Config());
    const Pairs next{c.cert, Der(320, 7), Bytes(20, 8), c.kmCert, Der(210, 9)};
    char pin[16] = "1234";
    EXPECT_EQ(Put(next, 1, pin), -1);
    EXPECT_EQ(code_, c.code);
    ExpectCardHolds(card.cert, card.key, card.random, card.km_cert, card.km_key);
  }
}

// The signing pair is deleted only once it is read: a read that fails leaves
// the card as it was; and a put-back that fails is told apart from a write
// that failed with the old pair back (the card then holds no key).
TEST_F(Writes, ASigningPairThatCannotBeKeptIsNotDeletedAndALostOneIsSaid) {
  const Pki& pki = GetPki();
  const std::vector<std::string> refuse304 = {"refuse_update F304 30", "refuse_append F304"};
  struct Case {
    const char* what;
    Blob oldCert;
    std::vector<std::string> extra;
    int code;
    bool kept;
  } cases[] = {
      // The count reads the key file only; the old certificate's read is refused once.
      {"the old pair cannot be read", pki.npki, {"refuse_read F304 1"}, CERTMNG_ERR_ICCARD_READ, true},
      // A long old certificate reaches the refused records too: its put-back fails.
      {"the old pair cannot be put back", pki.npkiBig, {}, CERTMNG_ERR_ICCARD_PUT_BACK, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    PkiCard card;
    card.cert = c.oldCert;
    card.key = Der(300, 1);
    card.random = Bytes(20, 2);
    card.extra = refuse304;
    card.extra.insert(card.extra.end(), c.extra.begin(), c.extra.end());
    Rig(card.Config());
    const Pairs next{pki.npkiBig, Der(320, 7), Bytes(20, 8)};
    char pin[16] = "1234";
    EXPECT_EQ(Put(next, 1, pin), -1);
    EXPECT_EQ(code_, c.code) << msg_;
    if (c.kept) ExpectCardHolds(card.cert, card.key, card.random, {}, {});
  }
}

TEST_F(Writes, AKeyManagementPairAloneKeepsTheSigningPairOnTheCard) {
  PkiCard card = NationalWithKm();
  Rig(card.Config());
  Pairs kmOnly{GetPki().npki2, {}, {}, GetPki().other, Der(210, 9)};
  char pin[16] = "1234";
  ASSERT_EQ(Put(kmOnly, 1, pin), 0) << msg_;
  ExpectCardHolds(card.cert, card.key, card.random, kmOnly.kmCert, kmOnly.kmKey);
  kmOnly.cert.clear();
  EXPECT_EQ(Put(kmOnly, 1, pin), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_CERT_DECODE);
}

// Without overwrite a key-management pair alone (a recovery's) asks before it
// replaces the card's key-management pair, and No leaves the card as it was;
// a card whose key-management set is empty is asked nothing, as nothing of
// it is replaced. The signing pair stays either way.
TEST_F(Writes, AKeyManagementPairAloneAsksOnlyOverAKeyManagementPair) {
  struct Case {
    const char* name;
    bool cardHoldsKm;
    int answer;  // 0: no question
  } cases[] = {{"a pair there, No", true, IDNO}, {"a pair there, Yes", true, IDYES}, {"an empty set", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkiCard card = NationalWithKm();
    if (!c.cardHoldsKm) card.km_cert.clear(), card.km_key.clear();
    Rig(card.Config());
    const Pairs kmOnly{GetPki().npki2, {}, {}, GetPki().other, Der(210, 9)};
    if (c.answer) op_.OnMessageBox(kReplaceCard, [&](Win& box) { box.Click(c.answer); });
    char pin[16] = "1234";
    if (c.answer == IDNO) {
      EXPECT_EQ(Put(kmOnly, 0, pin), -1);
      EXPECT_EQ(code_, CERTMNG_ERR_OVERWRITE_REFUSED);
      ExpectCardHolds(card.cert, card.key, card.random, card.km_cert, card.km_key);
    } else {
      ASSERT_EQ(Put(kmOnly, 0, pin), 0) << msg_;
      ExpectCardHolds(card.cert, card.key, card.random, kmOnly.kmCert, kmOnly.kmKey);
    }
    EXPECT_TRUE(op_.ExpectHandlersRan());
  }
}

// The card's key-management read fails alike for an empty or deleted set and
// for a pair it cannot take. A write of a key-management pair (a recovery's
// alone without overwrite, a password change's with its signing pair) over a
// pair that is there but unreadable is refused and changes nothing; over a
// deleted set it writes.
TEST_F(Writes, AKeyManagementPairTheCardHoldsButCannotReadIsNotWrittenOver) {
  const Pki& pki = GetPki();
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    bool deleted;  // the set holds a deleted set's zeros
    bool refused;
  } cases[] = {
      {"its certificate cannot be read", {"refuse_read F404 1"}, false, true},
      // The old pair's read and the look at the key file are refused.
      {"its key cannot be read", {"refuse_read F403 2"}, false, true},
      {"a deleted set", {}, true, false},
  };
  struct Write {
    const char* what;
    Pairs pairs;
    int overwrite;
  } writes[] = {
      {"a key-management pair alone", {pki.npki2, {}, {}, pki.other, Der(210, 9)}, 0},
      {"both pairs", {pki.npki, Der(310, 5), Bytes(20, 6), pki.other, Der(210, 9)}, 1},
  };
  for (const Case& c : cases) {
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(c.what) + ", " + w.what);
      PkiCard card = NationalWithKm();
      if (c.deleted) card.km_key = Blob(700, 0), card.km_cert = Blob(1400, 0);
      card.extra = c.extra;
      Rig(card.Config());
      char pin[16] = "1234";
      const size_t boxes = op_.MessageBoxes().size();
      if (c.refused) {
        EXPECT_EQ(Put(w.pairs, w.overwrite, pin), -1);
        EXPECT_EQ(code_, CERTMNG_ERR_ICCARD_READ) << msg_;
        ExpectCardHolds(card.cert, card.key, card.random, card.km_cert, card.km_key);
      } else {
        ASSERT_EQ(Put(w.pairs, w.overwrite, pin), 0) << msg_;
        const bool alone = w.pairs.key.empty();
        ExpectCardHolds(alone ? card.cert : w.pairs.cert, alone ? card.key : w.pairs.key,
                        alone ? card.random : w.pairs.random, w.pairs.kmCert, w.pairs.kmKey);
      }
      EXPECT_EQ(op_.MessageBoxes().size(), boxes) << "nothing is asked";
    }
  }
}

TEST_F(Writes, RefusalsBeforeTheCardIsWritten) {
  const Pki& pki = GetPki();
  Rig(PkiCard{}.Config());
  struct Case {
    const char* what;
    Pairs pairs;
    int code;
  } cases[] = {
      {"a PEM certificate, before any PIN is asked", {BlobOf(pki.npkiPem), Der(300, 1)}, CERTMNG_ERR_ICCARD_PEM},
      {"an issuer of no kind and no choice in the type dialog", {pki.other, Der(300, 1)}, CERTMNG_ERR_ICCARD_COUNT},
      {"no pair at all", {pki.npki, {}}, CERTMNG_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char pin[16] = "";  // an empty PIN would bring up the PIN dialog, which no handler answers
    if (c.code != 129) std::strcpy(pin, "1234");
    EXPECT_EQ(Put(c.pairs, 1, pin), -1);
    EXPECT_EQ(code_, c.code);
  }
  EXPECT_NE(Calls().find("ZRGUI_Select_CertType"), std::string::npos);
  List list;
  EXPECT_EQ(ListCard(list), 0);
  EXPECT_EQ(list->nCount, 0) << "nothing was written";
}

TEST_F(Writes, ACourtWriteWithOverwriteReplacesWithoutAQuestionAndEmptiesThePin) {
  PkiCard card;
  card.court = true;
  card.court_cert = GetPki().other;
  card.court_key = Der(300, 1);
  Rig(card.Config());
  const Pairs next{GetPki().npki, Der(310, 2), Bytes(20, 3)};
  char pin[16] = "1234";
  ASSERT_EQ(Put(next, 1, pin, true), 0) << msg_;
  EXPECT_STREQ(pin, "");
  List list;
  ASSERT_EQ(ZRQV_GetCertKeysFromICCard4Court(list.get(), &code_, msg_), 0);
  EXPECT_EQ(list.Cert(0), next.cert);
  // The court files are read whole: the new key and random value lead them.
  const Blob key = list.Key(0), random = list.Random(0);
  ASSERT_GE(key.size(), next.key.size());
  ASSERT_GE(random.size(), next.random.size());
  EXPECT_TRUE(std::equal(next.key.begin(), next.key.end(), key.begin()));
  EXPECT_TRUE(std::equal(next.random.begin(), next.random.end(), random.begin()));
}

// The court card keeps the same rule: a pair that cannot be read is not
// deleted; a write that fails puts the old pair back, and a put-back that
// fails too is said (the card then holds no key).
TEST_F(Writes, ACourtPairThatCannotBeKeptIsNotDeletedAndALostOneIsSaid) {
  const Pki& pki = GetPki();
  struct Case {
    const char* what;
    Blob oldRandom;
    std::vector<std::string> extra;
    int code;
    bool kept;
  } cases[] = {
      // The count reads the key file only; the certificate's read is refused once.
      {"the old pair cannot be read", Bytes(20, 2), {"refuse_read FA04 1"}, CERTMNG_ERR_ICCARD_READ, true},
      // The random value's file takes nothing: the new set fails there, and
      // the old one goes back whole only when it has no random value.
      {"the write fails and the old pair goes back", {}, {"refuse_update FA05 0"}, CERTMNG_ERR_ICCARD_WRITE, true},
      {"the old pair cannot be put back", Bytes(20, 2), {"refuse_update FA05 0"}, CERTMNG_ERR_ICCARD_PUT_BACK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PkiCard card;
    card.court = true;
    card.court_cert = pki.other;
    card.court_key = Der(300, 1);
    card.court_random = c.oldRandom;
    card.extra = c.extra;
    Rig(card.Config());
    const Pairs next{pki.npki, Der(310, 2), Bytes(20, 3)};
    char pin[16] = "1234";
    EXPECT_EQ(Put(next, 1, pin, true), -1);
    EXPECT_EQ(code_, c.code) << msg_;
    if (c.code == CERTMNG_ERR_ICCARD_PUT_BACK) {
      EXPECT_STREQ(msg_, "text 145 ") << "the message of its own";
    }
    List list;
    const int listed = ZRQV_GetCertKeysFromICCard4Court(list.get(), &code_, msg_);
    if (!c.kept) {
      EXPECT_TRUE(listed != 0 || list->nCount == 0) << "no pair is left to list";
      continue;
    }
    ASSERT_EQ(listed, 0) << msg_;
    ASSERT_EQ(list->nCount, 1);
    EXPECT_EQ(list.Cert(0), card.court_cert);
    const Blob key = list.Key(0);
    ASSERT_GE(key.size(), card.court_key.size());
    EXPECT_TRUE(std::equal(card.court_key.begin(), card.court_key.end(), key.begin()));
  }
}

TEST_F(Writes, DeletingTheGovernmentCertificateUnderAnUnknownIssuerFindsItOnTheSecondTry) {
  const Pki& pki = GetPki();
  // A subject on no certificate is not found, also on a card without the
  // government applet.
  for (bool gpki : {false, true}) {
    SCOPED_TRACE(gpki ? "both kinds" : "the national set only");
    PkiCard card = gpki ? BothKinds() : NationalWithKm();
    Rig(card.Config());
    char pin[16] = "1234";
    EXPECT_EQ(ZRQV_DeleteCertKeyFromICCard(pin, "cn=nobody", pki.otherIssuer.c_str(), &code_, msg_), -1);
    EXPECT_EQ(code_, CERTMNG_ERR_DELETE_FAILED);
    EXPECT_STREQ(msg_, "text 110 cn=nobody");
  }
  const PkiCard card = BothKinds();
  char pin[16] = "1234";
  ASSERT_EQ(ZRQV_DeleteCertKeyFromICCard(pin, pki.gpkiDn.c_str(), pki.otherIssuer.c_str(), &code_, msg_), 0) << msg_;
  ExpectCardHolds(card.cert, card.key, card.random, card.km_cert, card.km_key);
}

// The card counts each refused VERIFY: a delete with a wrong PIN spends one
// try and says how many are left, whichever kind it would look in next.
TEST_F(Writes, AWrongPinEndsADeleteAfterOneTry) {
  const Pki& pki = GetPki();
  const PkiCard card = BothKinds();
  ASSERT_EQ(card.tries, 3);
  Rig(card.Config());
  struct Case {
    const char *what, *subject, *issuer, *left;
  } cases[] = {
      {"the national subject under its issuer", pki.npkiDn.c_str(), pki.npkiIssuer.c_str(), "text 107 2"},
      {"the government subject under an unknown issuer", pki.gpkiDn.c_str(), pki.otherIssuer.c_str(), "text 107 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char wrong[16] = "9999";
    EXPECT_EQ(ZRQV_DeleteCertKeyFromICCard(wrong, c.subject, c.issuer, &code_, msg_), -1);
    EXPECT_EQ(code_, CERTMNG_ERR_WRONG_PIN);
    EXPECT_STREQ(msg_, c.left);
  }
  // One try is left: the right PIN still opens the card and deletes.
  char pin[16] = "1234";
  ASSERT_EQ(ZRQV_DeleteCertKeyFromICCard(pin, pki.gpkiDn.c_str(), pki.otherIssuer.c_str(), &code_, msg_), 0) << msg_;
  ExpectCardHolds(card.cert, card.key, card.random, card.km_cert, card.km_key);
  // Without a subject the tries are reported as well.
  char wrong[16] = "9999";
  EXPECT_EQ(ZRQV_DeleteCertKeyFromICCard(wrong, nullptr, pki.npkiIssuer.c_str(), &code_, msg_), -1);
  EXPECT_STREQ(msg_, "text 107 2");
}

TEST_F(Writes, ADeleteWithoutSubjectForAnIssuerOfNoKindDeletesNothing) {
  PkiCard card = NationalWithKm();
  Rig(card.Config());
  char pin[16] = "1234";
  EXPECT_EQ(ZRQV_DeleteCertKeyFromICCard(pin, nullptr, GetPki().otherIssuer.c_str(), &code_, msg_), 0);
  ExpectCardHolds(card.cert, card.key, card.random, card.km_cert, card.km_key);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromICCard(pin, GetPki().npkiDn.c_str(), GetPki().npkiIssuer.c_str(), &code_, msg_), 0);
  List list;
  EXPECT_EQ(ListCard(list), 0);
  EXPECT_EQ(list->nCount, 0);
}

// ---- vendor driver ----

std::string Set(const std::string& dn, const std::string& cert, const std::string& key) {
  return dn + "|" + Hex(cert) + "|" + Hex(key) + "|||";
}

TEST_F(Writes, AVendorCardAsksBeforeReplacingAndPutsTheOldSetBackWhenTheWriteFails) {
  const Pki& pki = GetPki();
  const std::string old = Set("cn=the subject", Text(pki.npki), "old key");
  VendorCard("full", {old});
  const Pairs next{pki.npki2, BlobOf("new key"), BlobOf("rnd"), pki.other, BlobOf("km key")};
  op_.OnMessageBox("The same certificate is stored. Replace it?", [](Win& box) { box.Click(IDNO); });
  char pin[16] = "";
  EXPECT_EQ(Put(next, 0, pin), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_OVERWRITE_REFUSED);
  EXPECT_EQ(VendorSets(), std::vector<std::string>{old});

  struct Case {
    const char* answer;
    int code;
  } cases[] = {{"-1007", CERTMNG_ERR_ICCARD_FULL}, {"-5", CERTMNG_ERR_ICCARD_WRITE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Script("NIMBRA_FAKE_ZRSC_KISAPutCertKey", c.answer);
    op_.OnMessageBox("The same certificate is stored. Replace it?", [](Win& box) { box.Click(IDYES); });
    EXPECT_EQ(Put(next, 0, pin), -1);
    EXPECT_EQ(code_, c.code);
    EXPECT_EQ(VendorSets(), std::vector<std::string>{old});
  }

  Script("NIMBRA_FAKE_ZRSC_KISAPutCertKey", "0");
  ASSERT_EQ(Put(next, 1, pin), 0) << msg_;
  EXPECT_EQ(VendorSets(), std::vector<std::string>{"cn=the subject|" + Hex(next.cert) + "|" + Hex(next.key) + "|" +
                                                   Hex(next.random) + "|" + Hex(next.kmCert) + "|" + Hex(next.kmKey)});
  EXPECT_STREQ(pin, "") << "the vendor path leaves the PIN buffer alone";
}

// The vendor card keeps the rule of the standard card: a set of the subject
// that cannot be read is neither asked about nor written over, and a write
// that fails after the old set was deleted, whose put-back fails too, says
// so (the card then holds no key of the subject).
TEST_F(Writes, AVendorSetThatCannotBeKeptIsNotReplacedAndALostOneIsSaid) {
  const Pki& pki = GetPki();
  const std::string old = Set("cn=the subject", Text(pki.npki), "old key");
  const Pairs next{pki.npki2, BlobOf("new key"), BlobOf("rnd")};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> script;
    int code;
    std::vector<std::string> left;
  } cases[] = {
      {"the old set cannot be read", {{"NIMBRA_FAKE_ZRSC_GetCertKeyByDN", "-3"}}, CERTMNG_ERR_ICCARD_READ, {old}},
      {"the old set cannot be put back",
       {{"NIMBRA_FAKE_ZRSC_KISAPutCertKey", "-5"}, {"NIMBRA_FAKE_ZRSC_PutCertKey", "-5"}},
       CERTMNG_ERR_ICCARD_PUT_BACK,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VendorCard("full", {old});
    for (const auto& [name, value] : c.script) Script(name, value);
    // Asked only about a set that was read.
    op_.OnMessageBox("The same certificate is stored. Replace it?", [](Win& box) { box.Click(IDYES); })
        .Optional("a set that could not be read is not offered");
    const size_t boxes = op_.MessageBoxes().size();
    char pin[16] = "";
    EXPECT_EQ(Put(next, 0, pin), -1);
    EXPECT_EQ(code_, c.code) << msg_;
    EXPECT_EQ(VendorSets(), c.left);
    EXPECT_EQ(op_.MessageBoxes().size() - boxes, c.code == CERTMNG_ERR_ICCARD_READ ? 0u : 1u) << "asked";
    for (const auto& [name, value] : c.script) Script(name, "0");
  }
  EXPECT_STREQ(msg_, "text 145 ") << "the message of its own";
  Script("NIMBRA_FAKE_ZRSC_GetCertKeyByDN", "-3");
  VendorCard("full", {old});
  char pin[16] = "";
  EXPECT_EQ(Put(next, 1, pin), -1) << "nor with overwrite";
  EXPECT_EQ(code_, CERTMNG_ERR_ICCARD_READ);
  EXPECT_EQ(VendorSets(), std::vector<std::string>{old});
}

// A signing write that fails over a whole set (signing pair, random value,
// key-management pair) leaves exactly that set: after the delete a Yes makes,
// or after the shim's undo of a failed key-management write took the set.
TEST_F(Writes, AFailedVendorSigningWriteLeavesTheWholeSetItReplaced) {
  const Pki& pki = GetPki();
  const std::string dn = "cn=the subject", signing = Text(pki.npki);
  const std::string whole = VendorSet(dn, signing, "old key", "old rnd", Text(pki.other), "old km key");
  const Pairs next{pki.npki2, BlobOf("new key"), BlobOf("new rnd"), pki.gpki, BlobOf("new km key")};
  struct Case {
    const char* what;
    int overwrite;
    const char* failing;
    const char* times;  // how many calls fail
    int code;
    std::vector<std::string> left;
  } cases[] = {
      {"the signing write fails after the Yes", 0, "NIMBRA_FAKE_ZRSC_KISAPutCertKey", "1", CERTMNG_ERR_ICCARD_WRITE,
       {whole}},
      {"the card is full after the Yes", 0, "NIMBRA_FAKE_ZRSC_KISAPutCertKey", "1", CERTMNG_ERR_ICCARD_FULL, {whole}},
      {"the key-management write fails over the set", 1, "NIMBRA_FAKE_ZRSC_KISAPutCertKeyKm", "1",
       CERTMNG_ERR_ICCARD_WRITE, {whole}},
      {"the old key-management pair cannot go back either", 1, "NIMBRA_FAKE_ZRSC_KISAPutCertKeyKm", "9",
       CERTMNG_ERR_ICCARD_PUT_BACK, {VendorSet(dn, signing, "old key", "old rnd")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VendorCard("full", {whole});
    Script(c.failing, c.code == CERTMNG_ERR_ICCARD_FULL ? "-1007" : "-5");
    Script(std::string(c.failing) + "_TIMES", c.times);
    op_.OnMessageBox("The same certificate is stored. Replace it?", [](Win& box) { box.Click(IDYES); })
        .Optional("asked with overwrite 0");
    char pin[16] = "";
    EXPECT_EQ(Put(next, c.overwrite, pin), -1);
    EXPECT_EQ(code_, c.code) << msg_;
    EXPECT_EQ(VendorSets(), c.left);
    Script(c.failing, "0");
  }
}

TEST_F(Writes, ADriverWithoutTheRandomValueWritesTakesTheSigningPairAlone) {
  VendorCard("nokisa", {});
  const Pairs next{GetPki().npki, BlobOf("key"), BlobOf("rnd"), GetPki().other, BlobOf("km key")};
  char pin[16] = "";
  ASSERT_EQ(Put(next, 1, pin), 0) << msg_;
  EXPECT_EQ(VendorSets(), std::vector<std::string>{"cn=the subject|" + Hex(next.cert) + "|" + Hex(next.key) + "|||"});
}

// A recovery writes its key-management pair alone, the recovered certificate
// in the signing place without a key (as the standard card needs it). The
// driver's put writes a signing pair under the name whatever it is given, so
// the set's own signing pair, with its random value, goes into that put; a
// failed key-management write (after which the driver drops the set) puts the
// set back whole or says what it could not.
TEST_F(Writes, AVendorKeyManagementPairAloneKeepsTheSetsSigningPairWhole) {
  const Pki& pki = GetPki();
  const std::string dn = "cn=the subject", signing = Text(pki.npki);
  const Pairs recovery{pki.npki2, {}, {}, pki.npki2, BlobOf("recovered km key")};
  const std::string withKm = VendorSet(dn, signing, "old key", "old rnd", Text(pki.other), "old km key");
  const std::string withoutKm = VendorSet(dn, signing, "old key", "old rnd");
  const std::string recovered = VendorSet(dn, signing, "old key", "old rnd", Text(pki.npki2), "recovered km key");
  struct Case {
    const char* what;
    std::string card;
    std::vector<std::pair<std::string, std::string>> script;
    int code;  // 0: written
    std::vector<std::string> left;
  } cases[] = {
      {"over the set's key-management pair", withKm, {}, 0, {recovered}},
      {"into a set without one", withoutKm, {}, 0, {recovered}},
      {"the key-management write fails",
       withoutKm,
       {{"NIMBRA_FAKE_ZRSC_KISAPutCertKeyKm", "-5"}},
       CERTMNG_ERR_ICCARD_WRITE,
       {withoutKm}},
      {"it fails, and the old key-management pair cannot go back",
       withKm,
       {{"NIMBRA_FAKE_ZRSC_KISAPutCertKeyKm", "-5"}},
       CERTMNG_ERR_ICCARD_PUT_BACK,
       {withoutKm}},
      {"the set cannot be read",
       withKm,
       {{"NIMBRA_FAKE_ZRSC_GetCertKeyByDN", "-3"}},
       CERTMNG_ERR_ICCARD_READ,
       {withKm}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VendorCard("full", {c.card});
    for (const auto& [name, value] : c.script) Script(name, value);
    op_.OnMessageBox("The same certificate is stored. Replace it?", [](Win& box) { box.Click(IDYES); })
        .Optional("asked over a set that was read");
    char pin[16] = "";
    EXPECT_EQ(Put(recovery, 0, pin), c.code ? -1 : 0) << msg_;
    if (c.code) {
      EXPECT_EQ(code_, c.code) << msg_;
    }
    EXPECT_EQ(VendorSets(), c.left);
    for (const auto& [name, value] : c.script) Script(name, "0");
  }
}

// A driver without the random-value functions can neither read a set whole
// nor write a key-management pair: a key-management pair alone is refused
// and the card keeps what it had, never a certificate without its key.
TEST_F(Writes, AVendorDriverWithoutTheKeyManagementWriteRefusesAKeyManagementPairAlone) {
  const Pki& pki = GetPki();
  const Pairs recovery{pki.npki2, {}, {}, pki.npki2, BlobOf("recovered km key")};
  const std::string old = Set("cn=the subject", Text(pki.npki), "old key");
  struct Case {
    const char* what;
    std::vector<std::string> card;
    int code;
  } cases[] = {{"a set of the name", {old}, CERTMNG_ERR_ICCARD_READ},
               {"an empty card", {}, CERTMNG_ERR_ICCARD_KM_WRITE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VendorCard("nokisa", c.card);
    char pin[16] = "";
    EXPECT_EQ(Put(recovery, 1, pin), -1);
    EXPECT_EQ(code_, c.code) << msg_;
    EXPECT_EQ(VendorSets(), c.card);
  }
}

TEST_F(Writes, AVendorDeleteFindsTheSubjectByItsDriverName) {
  const Pki& pki = GetPki();
  const std::string a = Set("cn=a", Text(pki.npki), "ka"), b = Set("cn=b", Text(pki.gpki), "kb");
  VendorCard("full", {a, b});
  char pin[16] = "";
  EXPECT_EQ(ZRQV_DeleteCertKeyFromICCard(pin, "cn=c", nullptr, &code_, msg_), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_EQ(VendorSets().size(), 2u);
  ASSERT_EQ(ZRQV_DeleteCertKeyFromICCard(pin, "cn=b", nullptr, &code_, msg_), 0);
  EXPECT_EQ(VendorSets(), std::vector<std::string>{a});
  ASSERT_EQ(ZRQV_DeleteCertKeyFromICCard(pin, nullptr, nullptr, &code_, msg_), 0);
  EXPECT_TRUE(VendorSets().empty());
}

TEST_F(Writes, TheProgressWindowIsClosedOnEveryWayOut) {
  const Pki& pki = GetPki();
  PkiCard card = NationalWithKm();
  Rig(card.Config());
  const Pairs next{pki.npki2, Der(320, 7)};
  char pin[16] = "1234";
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"a listing",
       [&] {
         List l;
         return ListCard(l);
       },
       0},
      {"no acceptable certificate",
       [&] {
         Script("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0");
         List l;
         return ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", l.get(), 1, "", pin, "", "", "", &code_, msg_);
       },
       -1},
      {"a write", [&] { return Put(next, 1, pin); }, 0},
      {"a subject on no certificate",
       [&] { return ZRQV_DeleteCertKeyFromICCard(pin, "cn=nobody", nullptr, &code_, msg_); }, -1},
      {"a refused vendor write",
       [&] {
         VendorCard("full", {});
         Script("NIMBRA_FAKE_ZRSC_KISAPutCertKey", "-1007");
         return Put(next, 1, pin);
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND window = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 50, 20, 0, 0, 0, nullptr);
    ASSERT_TRUE(IsWindow(window));
    Script("NIMBRA_FAKE_ZRGUI_Show_Info", std::to_string(window));
    EXPECT_EQ(c.call(), c.result) << msg_;
    EXPECT_NE(Calls().find("ZRGUI_Show_Info"), std::string::npos);
    EXPECT_FALSE(IsWindow(window));
  }
}

}  // namespace
}  // namespace iccard_test
