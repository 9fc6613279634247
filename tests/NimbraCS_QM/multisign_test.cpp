// Multi-sign: one run, one dialog, every item's signature checked by openssl;
// the run's codes as a table; the mobile signing service's signatures paired
// item by item (the dialogs library's double stands for the dialogs).
#include <plat/base.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "sign_fixture.h"

namespace {

using namespace signtest;

class MultiSign : public MultiSignRun<SignFixture> {
 protected:
  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
  }
  // Only the option varies between tests. The run signed is the one in handle_, so a test must
  // fill that first, by Start or by QV_MultiSignInit.
  int SignAll(int option) {
    return QV_MultiSignEx(s_.get(), gate_.c_str(), handle_, "", "", "confirm", option, 0, 0, 3);
  }
};

TEST_F(MultiSign, EveryItemIsSignedAfterOneDialog) {
  Start();
  // Option 0 gives each signature as lowercase hex and 0x100 as Base64, so the result is decoded
  // to match before openssl checks it.
  for (int option : {0, 0x100}) {
    SCOPED_TRACE(option);
    // The log is removed each round, so the single dialog counted below belongs to this round.
    fs::remove(log_);
    Choose(0, SoftwareRecord(signer_), 0);
    ASSERT_EQ(0, SignAll(option)) << ErrMsg();
    auto calls = Logged("ZRGUI_Select_Cert_SignEx");
    ASSERT_EQ(1u, calls.size());
    // One dialog receives all the items together, each in Base64 and joined by "||", a separator
    // that cannot occur inside Base64.
    EXPECT_EQ(Base64(items_[0]) + "||" + Base64(items_[1]) + "||" + Base64(items_[2]), calls[0][29]);
    EXPECT_EQ("2", calls[0][31]);
    for (size_t i = 0; i < items_.size(); ++i) {
      const std::string text = Result(int(i));
      const std::string der = option ? Unbase64(text, dir_.path()) : Unhex(text);
      if (!option) {
        EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789abcdef"));
      }
      // CmsVerify gives back the signed content, so comparing it with the item also catches a
      // valid signature stored under the wrong index.
      EXPECT_EQ(items_[i], CmsVerify(der));
    }
  }
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
}

TEST_F(MultiSign, TheConfirmationComesFirstAndCanStopTheRun) {
  Start();
  // Option 0x1 asks for the confirmation. Its refusal ends the call with -1320 before the
  // certificate dialog is reached, so that dialog's log stays empty.
  Env("NIMBRA_FAKE_ZRGUI_Sign_Info", "0");
  EXPECT_EQ(-1, SignAll(0x1));
  EXPECT_EQ(-1320, LastCode());
  EXPECT_EQ(1u, Logged("ZRGUI_Sign_Info").size());
  EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx").empty());

  Env("NIMBRA_FAKE_ZRGUI_Sign_Info", "1");
  // The same handle is signed again without a new Start: a refused confirmation leaves the run and
  // its items as they were.
  Choose(0, SoftwareRecord(signer_), 0);
  EXPECT_EQ(0, SignAll(0x1)) << ErrMsg();
  EXPECT_EQ(items_[2], CmsVerify(Unhex(Result(2))));
}

TEST_F(MultiSign, TheRunsCodesReadAsUnknownInTheSession) {
  // Start is not used because the run has to be empty for the "nothing to sign" and "nothing
  // signed to read" rows.
  ASSERT_EQ(0, QV_MultiSignInit(s_.get(), &handle_));
  EXPECT_GE(handle_, 0);

  // The rows share one run and their order counts. The empty text adds no item, and the stale
  // calls use handle_ + 1, so the run is still open and empty at the end of the table.
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"an empty text is refused but the call succeeds",
       [&] {
         int count = 0;
         int rc = QV_SetMultiSignData(s_.get(), handle_, "", &count);
         EXPECT_EQ(-1, count);
         return rc;
       },
       0},
      {"a stale handle adds nothing",
       [&] {
         int count = 0;
         int rc = QV_SetMultiSignData(s_.get(), handle_ + 1, "x", &count);
         EXPECT_EQ(-1, count);
         return rc;
       },
       -1},
      {"nothing to sign", [&] { Choose(0, SoftwareRecord(signer_), 0); return SignAll(0); }, -1},
      {"nothing signed to read", [&] { return QV_GetMultiSignedData(s_.get(), handle_, 0, nullptr); }, -1},
      {"signing under a stale handle", [&] { return QV_MultiSignEx(s_.get(), gate_.c_str(), handle_ + 1, "", "", "", 0, 0, 0, 3); }, -1},
      {"ending a stale run", [&] { return QV_MultiSignFinal(s_.get(), handle_ + 1); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is cleared before each row, so -160 must come from that row's call. This matters
    // most for the first row, where the call returns 0 and the code and the count of -1 are the
    // only signs of the refusal.
    QV_SetErrorCodeMsg(s_.get(), 0, 0, nullptr);
    EXPECT_EQ(c.result, c.call());
    EXPECT_EQ(-160, LastCode());
  }

  int count = 0;
  // The run still takes an item and signs it, which shows that none of the refused calls closed
  // it.
  ASSERT_EQ(0, QV_SetMultiSignData(s_.get(), handle_, "one", &count));
  Choose(0, SoftwareRecord(signer_), 0);
  ASSERT_EQ(0, SignAll(0));
  EXPECT_EQ("one", CmsVerify(Unhex(Result(0))));
  // With one item the valid index is 0, so index 1 is the nearest one outside the range.
  EXPECT_EQ("<none>", Result(1)) << "the index equal to the count is past the end";
  EXPECT_EQ(-160, LastCode());
  EXPECT_EQ(0, QV_MultiSignFinal(s_.get(), handle_));
  // Ending the run drops its signatures, so even index 0 is gone.
  EXPECT_EQ("<none>", Result(0));
}

TEST_F(MultiSign, AnotherPagesSessionNeitherChangesNorReadsTheRun) {
  Start();
  // Page B holds its own session and tries every handle the time of day gives.
  auto other = std::make_unique<QVSession>();
  memset(other.get(), 0, sizeof *other);
  // The other session tries to add before the run is signed, since an item slipped in here would
  // be signed along with page A's own.
  for (int h = 0; h <= 141; ++h) {
    int count = 0;
    EXPECT_EQ(-1, QV_SetMultiSignData(other.get(), h, "B: transfer 9,999,999 won to B", &count)) << h;
    EXPECT_EQ(-1, count);
  }
  Choose(0, SoftwareRecord(signer_), 0);
  ASSERT_EQ(0, SignAll(0)) << ErrMsg();
  // Reading is tried after signing, when there are signatures to leak. The owner's results are
  // read only after the other session has also tried to sign and end the run, so damage from those
  // calls would show.
  for (int h = 0; h <= 141; ++h) {
    char* out = nullptr;
    EXPECT_EQ(-1, QV_GetMultiSignedData(other.get(), h, 0, &out)) << h;
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(-1, QV_MultiSignEx(other.get(), gate_.c_str(), h, "", "", "", 0, 0, 0, 3)) << h;
    EXPECT_EQ(-1, QV_MultiSignFinal(other.get(), h)) << h;
  }
  EXPECT_EQ(-160, QV_LastErrCode(other.get()));  // the wrong-handle code, as the session reads it
  // The one dialog is page A's: the 142 signing attempts were refused before any dialog came up.
  EXPECT_EQ(1u, Logged("ZRGUI_Select_Cert_SignEx").size());
  // Page A's run is whole: its own three items, each signed once.
  for (size_t i = 0; i < items_.size(); ++i) EXPECT_EQ(items_[i], CmsVerify(Unhex(Result(int(i)))));
  // A fourth result would mean that page B's text had joined the run.
  EXPECT_EQ("<none>", Result(3));
}

// Runs begun one after another (within one second) never share a handle, and
// an ended run's handle, as the next run's neighbours, reaches nothing: the
// handle tells a page nothing about another's.
TEST_F(MultiSign, EveryRunHasAHandleOfItsOwnThatNoOtherReaches) {
  std::set<int> seen;
  int previous = -1;
  for (int run = 0; run < 64; ++run) {
    int handle = -1;
    ASSERT_EQ(0, QV_MultiSignInit(s_.get(), &handle));
    EXPECT_GE(handle, 0) << "-1 is the ended run's mark";
    // insert reports false in second when the handle was seen before, which is how a repeat is
    // found.
    EXPECT_TRUE(seen.insert(handle).second) << "run " << run << " repeats handle " << handle;
    // The first run has no predecessor. From then on, beginning a new run on the same session must
    // be enough to retire the last handle, as QV_MultiSignFinal is not called in between.
    if (previous >= 0) {
      int count = 0;
      EXPECT_EQ(-1, QV_SetMultiSignData(s_.get(), previous, "stale", &count)) << "the last run's handle";
      EXPECT_EQ(-1, count);
    }
    previous = handle;
  }
  // Another page's session, given the very handle, still reaches nothing.
  auto other = std::make_unique<QVSession>();
  memset(other.get(), 0, sizeof *other);
  int count = 0;
  EXPECT_EQ(-1, QV_SetMultiSignData(other.get(), previous, "B", &count));
  EXPECT_EQ(-1, QV_MultiSignFinal(other.get(), previous));
  EXPECT_EQ(-160, QV_LastErrCode(other.get()));  // the wrong-handle code, as the session reads it
  // The owner can still end the run, so the other session's attempt to end it had no effect.
  EXPECT_EQ(0, QV_MultiSignFinal(s_.get(), previous));
}

TEST_F(MultiSign, TheSigningServicesSignaturesArePairedItemByItem) {
  std::vector<std::string> sigs;
  for (const auto& item : items_) {
    WriteBytes(dir_.path() / "item.txt", item);
    fs::path sig = dir_.path() / "item.sig";
    // -rawin with sha256 makes openssl hash the file itself and give a bare signature, not a CMS
    // message. The library has to build the CMS message around it.
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkeyutl", "-sign", "-inkey", signer_.cert.key_pem.string(),
                                           "-rawin", "-digest", "sha256", "-in", (dir_.path() / "item.txt").string(),
                                           "-out", sig.string()}));
    sigs.push_back(Base64(ReadText(sig)));
  }
  // The text is the signatures in Base64 joined by "||", in item order, and it is handed over in
  // the record the dialog double returns.
  auto relayed = [&](const std::string& joined) {
    Record rec = SoftwareRecord(signer_);
    // The record's own relay buffer, filled as the service's answer fills it.
    KTO_BIN* bin = rec->pRelaySig ? rec->pRelaySig : static_cast<KTO_BIN*>(calloc(1, sizeof(KTO_BIN)));
    // A buffer already in the record is released and replaced, and the new one comes from malloc
    // to match. The length counts the text alone, as no terminator is stored.
    free(bin->data);
    bin->data = static_cast<unsigned char*>(malloc(joined.size()));
    memcpy(bin->data, joined.data(), joined.size());
    bin->length = uint32_t(joined.size());
    rec->pRelaySig = bin;
    return rec;
  };
  Start();
  // Two signatures for three items fail the whole run with -1300. Even item 0, which has its
  // signature, gets no result, so a run is never left half signed.
  Choose(0, relayed(sigs[0] + "||" + sigs[1]), 10);
  EXPECT_EQ(-1, SignAll(0x100));
  EXPECT_EQ(-1300, LastCode());
  EXPECT_NE(std::string::npos, ErrMsg().find("2 for 3")) << ErrMsg();
  EXPECT_EQ("<none>", Result(0)) << "no item is paired with a missing signature";

  // The session's location is set back to 0 so that the second attempt does not start from what
  // the failed one left.
  s_->nLocation = 0;
  Choose(0, relayed(sigs[0] + "||" + sigs[1] + "||" + sigs[2]), 10);
  ASSERT_EQ(0, SignAll(0x100)) << ErrMsg();
  // Each result must verify to its own item, so signatures paired in the wrong order would fail
  // here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(items_[size_t(i)], CmsVerify(Unbase64(Result(i), dir_.path())));
  EXPECT_EQ("<none>", Result(3));
}

}  // namespace
