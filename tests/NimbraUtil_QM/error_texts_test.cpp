// Error codes to texts in both languages, and PKCS#11 return values to names.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <string>
#include <vector>

#include "ansi_text.h"
#include "texts/util_internal.h"

namespace {

// Reads the text of a message id in whatever language is set at the time of the call, so a test
// must set the language first. A result of 0 or less from ZRQV_LoadString turns into the marker
// "(missing)", which callers can tell from a real text. The tests below build their expected
// messages from it instead of repeating the wording here.
std::string Text(int id) {
  char buf[1024] = {0};
  return ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buf, sizeof buf) > 0 ? buf : "(missing)";
}

// The code table: codes first..last map one by one onto text..last_text, or
// all onto text; argument rows take the detail.
struct Row {
  // first..last is inclusive. When text equals last_text, each code of the row shares that one
  // text; otherwise both ranges must have the same length, since the text id is found by offset
  // from first.
  int first, last, text, last_text;
  bool argument;
};
// Row {101, 106, 20212, 20217} maps code 103 to 20212 + 2 = 20214, while {45011, 45013, 20272,
// 20272} gives 20272 for all three codes. Code 107 is left out because its text depends on whether
// a detail is given, and 146 because it has no text; both are checked in the test after this one.
// A new code with a fixed text needs a row here.
const Row kTable[] = {
    {101, 106, 20212, 20217, false}, {108, 109, 20220, 20221, false}, {110, 110, 20197, 20197, true},
    {111, 111, 20196, 20196, false}, {112, 112, 20223, 20223, true},  {113, 114, 20224, 20225, false},
    {115, 115, 20226, 20226, true},  {116, 116, 20015, 20015, false}, {117, 121, 20227, 20231, true},
    {122, 122, 20016, 20016, false}, {123, 123, 20232, 20232, true},  {124, 125, 20233, 20234, false},
    {126, 126, 20235, 20235, true},  {127, 127, 20029, 20029, false}, {128, 130, 20236, 20238, false},
    {131, 131, 20014, 20014, false}, {132, 132, 20239, 20239, false}, {133, 133, 20222, 20222, false},
    {134, 134, 20240, 20240, false}, {135, 135, 20193, 20193, false}, {136, 136, 20241, 20241, false},
    {137, 137, 20020, 20020, false}, {138, 138, 20207, 20207, true},  {139, 140, 20242, 20243, true},
    {141, 141, 20031, 20031, false}, {142, 143, 20036, 20037, false}, {144, 144, 20022, 20022, false},
    {145, 145, 20387, 20387, false},
    {147, 147, 20244, 20244, false}, {148, 149, 20261, 20262, false}, {150, 150, 20131, 20131, false},
    {151, 151, 20246, 20246, false}, {152, 152, 20245, 20245, false}, {153, 153, 20247, 20247, false},
    {162, 162, 20263, 20263, false}, {163, 163, 20295, 20295, false}, {164, 164, 20361, 20361, false},
    {301, 301, 20016, 20016, false}, {302, 304, 20229, 20231, true},  {305, 305, 20248, 20248, false},
    {306, 306, 20197, 20197, true},  {307, 307, 20015, 20015, false}, {308, 308, 20249, 20249, true},
    {309, 309, 20250, 20250, false}, {310, 310, 20031, 20031, false}, {311, 311, 20240, 20240, false},
    {401, 401, 20113, 20113, false}, {402, 402, 20251, 20251, false}, {403, 403, 20252, 20252, true},
    {404, 406, 20253, 20255, false}, {501, 503, 20258, 20260, false}, {600, 600, 20274, 20274, false},
    {5001, 5002, 20256, 20257, false}, {5003, 5004, 20264, 20264, true}, {5005, 5006, 20265, 20265, true},
    {5007, 5014, 20266, 20273, false}, {5015, 5015, 20275, 20275, false}, {5016, 5016, 20369, 20369, false},
    {45001, 45001, 20029, 20029, false},
    {45003, 45003, 20016, 20016, false}, {45010, 45010, 20270, 20270, false}, {45011, 45013, 20272, 20272, false},
    {45014, 45014, 20271, 20271, false}, {45015, 45016, 20276, 20277, false}, {45017, 45017, 20272, 20272, false},
    {45020, 45021, 20278, 20279, false}, {45030, 45030, 20255, 20255, false}, {45031, 45031, 20280, 20280, false},
    {45032, 45032, 20271, 20271, false}, {45033, 45033, 20276, 20276, false}, {45035, 45036, 20281, 20282, false},
};

// Puts the detail where the first %s stands and leaves the rest alone: "a %s b" with "X" gives at
// = 2, so "a " + "X" + " b". The detail is not scanned again, so a %s inside it stays as it is. A
// format without %s comes back unchanged.
std::string Expanded(const std::string& format, const std::string& detail) {
  size_t at = format.find("%s");
  return at == std::string::npos ? format : format.substr(0, at) + detail + format.substr(at + 2);
}

// The parameter is the language id, 1042 for Korean or 1033 for English. The language is state of
// the library and not of the fixture object, so it is set before each test and the language
// library is released after it.
class ErrorTexts : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ZRQV_SetLanguage(GetParam()); }
  void TearDown() override { FreeNimbraLangLibrary(); }
};

TEST_P(ErrorTexts, EveryCodeOfTheTableGivesItsText) {
  for (const Row& r : kTable) {
    for (int code = r.first; code <= r.last; ++code) {
      SCOPED_TRACE(code);
      // Code 119 in row {117, 121, 20227, 20231} gives 20227 + 2 = 20229; code 5004 in {5003,
      // 5004, 20264, 20264} stays at 20264.
      int id = r.text == r.last_text ? r.text : r.text + (code - r.first);
      std::string format = Text(id);
      // Stops the test at the first absent text. Going on would compare messages with the marker
      // and bury the real cause.
      ASSERT_NE(format, "(missing)");
      size_t first = format.find("%s");
      // Holds the table's argument flag to the resource in both directions, so adding or dropping
      // a %s in one language's text fails here until the flag and the other language agree.
      EXPECT_EQ(first != std::string::npos, r.argument) << "argument texts carry a %s, others none";
      if (first != std::string::npos) {
        // A second %s would have no value to go with it, because ZRQV_SetErrCodeMsg takes a single
        // detail.
        EXPECT_EQ(format.find("%s", first + 1), std::string::npos);
      }
      // The buffer and got start with values no row expects, so a call that leaves either
      // untouched fails instead of passing on leftovers.
      char out[1024] = "before";
      int got = -1;
      ZRQV_SetErrCodeMsg(code, "D:\\x", &got, out);
      EXPECT_EQ(got, code);
      // The detail is passed for every row, also those without an argument; there it must not show
      // up in the message.
      EXPECT_EQ(std::string(out), r.argument ? Expanded(format, "D:\\x") : format);
      if (r.argument) {  // a null detail prints as empty
        // The code pointer is null here as well, so the message has to be written even when the
        // caller does not ask for the code.
        ZRQV_SetErrCodeMsg(code, nullptr, nullptr, out);
        EXPECT_EQ(std::string(out), Expanded(format, ""));
      }
    }
  }
}

TEST_P(ErrorTexts, WrongPinUnknownCodesAndNoBuffer) {
  char out[1024] = "before";
  // Code 107 has two texts: without a detail it takes 20219, and with one it takes 20218 with the
  // detail put in.
  ZRQV_SetErrCodeMsg(107, nullptr, nullptr, out);
  EXPECT_EQ(std::string(out), Text(20219));
  ZRQV_SetErrCodeMsg(107, "2", nullptr, out);
  EXPECT_EQ(std::string(out), Expanded(Text(20218), "2"));
  // 146 and 45002 are gaps between table rows, the others lie outside every row. An unknown code
  // is still returned and stored, but the buffer keeps its earlier content, so a caller must not
  // take the buffer for a fresh message.
  for (int unknown : {146, -5, 0, 45002, 99999}) {
    std::strcpy(out, "before");
    int got = 0;
    EXPECT_EQ(ZRQV_SetErrCodeMsg(unknown, "x", &got, out), unknown);
    EXPECT_EQ(got, unknown);
    EXPECT_STREQ(out, "before");
  }
  int got = 0;
  // With no text buffer the call must not write a message, yet it still reports through the code
  // pointer, and the value expected there is ZRQV_ERR_NO_MEMORY.
  ZRQV_SetErrCodeMsg(122, nullptr, &got, nullptr);
  EXPECT_EQ(got, ZRQV_ERR_NO_MEMORY);
  // A detail that would overflow the buffer is cut to 1,023 bytes.
  std::string huge(5000, 'x');
  // The call takes no buffer size, so callers have to supply 1,024 bytes: 1,023 of text and the
  // closing zero.
  ZRQV_SetErrCodeMsg(110, huge.c_str(), nullptr, out);
  EXPECT_EQ(std::strlen(out), 1023u);
  // A detail is never read as a format.
  ZRQV_SetErrCodeMsg(110, "%s%n%s", nullptr, out);
  // The detail must come out letter for letter. Were it used as a format, its %n would make the
  // formatter write through an argument nobody passed.
  EXPECT_NE(std::string(out).find("%s%n%s"), std::string::npos);
}

// Each code as the place that produces it means it: the words its text must
// carry in each language (the detail, where one is given, is part of it).
struct Meaning {
  // producer goes into the failure trace and has no part in the check. detail may be null. Every
  // word of the list for the language under test has to occur, in any order.
  int code;
  const char* producer;
  const char* detail;
  std::vector<const char*> en, ko;  // ko in UTF-8
};
// A code may have several rows when different places produce it. 116, for instance, appears three
// times, so its one text must speak of the certificate, of the private key and of the failed
// conversion. Rewording a text for one producer can therefore break the row of another.
const Meaning kMeanings[] = {
    {101, "iccard, key cache: the IC card does not connect", nullptr, {"cannot be connected"}, {"연결할 수 없"}},
    {102, "iccard: the card's certificates cannot be counted", nullptr, {"counted"}, {"인증서 수"}},
    {108, "iccard/writes.cpp: deleting a certificate from the card failed", nullptr, {"deleted"}, {"삭제하지 못"}},
    {145, "iccard/writes.cpp: a failed write could not put the card's earlier pair back", nullptr, {"put back"},
     {"되돌려 놓지 못"}},
    {109, "iccard/writes.cpp: writing the signing pair failed", nullptr, {"signing certificate", "written"},
     {"서명용", "쓰지 못"}},
    {129, "iccard/writes.cpp: a PEM certificate offered to the standard card", nullptr, {"PEM"}, {"PEM"}},
    {133, "iccard/writes.cpp: writing the key-management pair failed", nullptr, {"key-management"}, {"키분배용"}},
    {115, "drive puts: the insert or replace box answered Cancel or No", "E:\\", {"not written to drive E:\\"},
     {"E:\\ 드라이브에 인증서를 저장하지 않았"}},
    {120, "drive puts: a file of the entry cannot be written", "E:\\x", {"read or written"}, {"읽거나 쓸"}},
    {130, "keys/change_pwd.cpp: the key cannot be protected under the new password", nullptr, {"new password"},
     {"새 암호"}},
    {140, "file jobs: the output would overwrite its source", "a.txt", {"over the file", "a.txt"}, {"원본 파일"}},
    {142, "file jobs: the file dialog failed", nullptr, {"file dialog"}, {"파일 선택 창"}},
    {143, "file jobs, certificate search: no file was chosen", nullptr, {"No file was chosen"}, {"파일을 선택하지"}},
    {144, "file_cert_choice.cpp: the court card is not connected", nullptr, {"not connected"}, {"연결되어 있지 않"}},
    {147, "file jobs: the job's progress window was not made", nullptr, {"window"}, {"창을 만들 수 없"}},
    {148, "court certificate request: a personal card for a corporate CA", nullptr, {"not a corporate card"},
     {"법인용이 아닙니다"}},
    {149, "court certificate request: a corporate card for a personal CA", nullptr, {"not a personal card"},
     {"개인용이 아닙니다"}},
    {116, "stores: a certificate cannot be decoded", nullptr, {"certificate", "cannot be read"}, {"인증서", "읽"}},
    {116, "initech/store.cpp: the private-key file cannot be read", nullptr, {"private key", "cannot be read"},
     {"개인키", "읽"}},
    {116, "cmp: the two CA certificates cannot be encoded as one list", nullptr, {"converted"}, {"변환"}},
    {132, "npki, gpki, mpki stores: the DN has no o value", nullptr, {"no o or ou attribute"}, {"o 또는 ou 속성이 없"}},
    {132, "initech/store.cpp: the entry name has no ou value", nullptr, {"no o or ou attribute"},
     {"o 또는 ou 속성이 없"}},
    {150, "csp/listing.cpp: no provider was named, or the user chose none", nullptr, {"No CSP was chosen"},
     {"CSP를 선택하지 않았"}},
    {150, "csp/listing.cpp: the provider cannot be opened", nullptr, {"CSP", "cannot be opened"}, {"열거나"}},
    {150, "cmp: no key container can be made in the provider", nullptr, {"key container", "created"},
     {"키 컨테이너", "만들 수 없"}},
    {151, "csp/listing.cpp: the listing found no certificate", nullptr, {"No certificate was found in the CSP"},
     {"CSP에서 인증서를 찾을 수 없"}},
    {152, "csp/listing.cpp: a key container does not open", nullptr, {"container"}, {"컨테이너"}},
    {162, "cert_import.cpp: the key password prompt was cancelled", nullptr, {"not entered"}, {"입력하지 않았"}},
    {163, "file_cert_choice.cpp: no medium of the dialog can be chosen", nullptr, {"No storage medium"},
     {"선택할 수 있는 저장매체가 없"}},
    {164, "cert_find.cpp: the page does not accept the certificate", nullptr, {"does not accept"}, {"받지 않는"}},
    {402, "file_verify.cpp: verifying the files was cancelled", nullptr, {"Verifying", "cancelled"},
     {"검증을 취소"}},
    {403, "file_sign.cpp: the signer already signed the file", "cn=Kim", {"already holds a signature", "cn=Kim"},
     {"이미 서명한", "cn=Kim"}},
    {404, "file_sign_verify.cpp: the entry is not signed", nullptr, {"not signed"}, {"서명된 파일이 아닙니다"}},
    {405, "file_jobs.cpp: the file job was cancelled", nullptr, {"file job was cancelled"}, {"파일 작업을 취소"}},
    {406, "file_cert_choice.cpp: the certificate is not a recipient", nullptr, {"not a recipient"},
     {"수신자가 아닙니다"}},
    {600, "file_cert_choice.cpp: the password tries are used up", nullptr, {"entered wrongly"}, {"잘못 입력"}},
    {5001, "pkcs11/session.cpp: no token module was chosen", nullptr, {"No security token module was chosen"},
     {"모듈을 선택하지 않았"}},
    {5003, "hsm_install.cpp: the list server's session or connection failed", "http://h/certs/test/HSM.der",
     {"token list", "http://h/certs/test/HSM.der"}, {"보안토큰 목록"}},
    {5004, "hsm_install.cpp: the list request failed", "http://h/certs/test/HSM.der", {"token list"},
     {"보안토큰 목록"}},
    {5005, "hsm_install.cpp: the list file cannot be created", "hsm.der", {"could not be downloaded", "hsm.der"},
     {"내려받지 못"}},
    {5006, "hsm_install.cpp: the list is not on the server", "hsm.der", {"could not be downloaded"}, {"내려받지 못"}},
    {5008, "hsm_install.cpp: the national root CA certificate is unreadable", nullptr, {"root CA certificate"},
     {"최상위 인증기관"}},
    {5009, "token check: the provider names no module or no signed list", nullptr, {"no module file"},
     {"모듈 파일이나 서명 목록"}},
    {5010, "hsm_install.cpp: a list or module file is unreadable", nullptr, {"module file cannot be read"},
     {"모듈 파일을 읽을 수 없"}},
    {5011, "hsm_install.cpp: no attached token is in the list", nullptr, {"No attached security token"},
     {"연결된 보안토큰"}},
    {5012, "hsm_install.cpp: the list's signature or format is not valid", nullptr, {"signature or format"},
     {"서명이나 형식"}},
    {5015, "pkcs11/session.cpp: the user refused an unapproved driver", nullptr, {"unapproved", "not used"},
     {"승인되지 않은", "사용하지 않았"}},
    {5016, "hsm_install.cpp: the attached token's driver is already current", nullptr, {"already current"},
     {"최신 버전"}},
};

// Complements the table test: that one compares a message with the resource it came from and would
// accept a text with the wrong meaning, while this one looks for fixed words in the finished
// message.
TEST_P(ErrorTexts, EachCodeReadsAsWhatProducesIt) {
  const bool korean = GetParam() == 1042;
  for (const Meaning& m : kMeanings) {
    SCOPED_TRACE(std::to_string(m.code) + " " + m.producer);
    char out[1024] = "before";
    ZRQV_SetErrCodeMsg(m.code, m.detail, nullptr, out);
    for (const char* word : korean ? m.ko : m.en) {
      // The Korean words are kept in UTF-8 here, so they go through A before they are searched for
      // in the message bytes; the English ones are used as they stand.
      const std::string want = korean ? A(word) : word;
      EXPECT_NE(std::string(out).find(want), std::string::npos) << word;
    }
  }
}

// The return value is a class, 0, 1 or 2, and not the code itself. The codes tried with a null
// stamp show that the third argument is optional for them.
TEST_P(ErrorTexts, VerifyResultsByClassWithTheKoreanTime) {
  char out[1024], stamp[32];
  EXPECT_EQ(SetVerifyCertErrMsg(0, out, nullptr), 0);
  EXPECT_EQ(std::string(out), Text(10123));
  EXPECT_EQ(SetVerifyCertErrMsg(43037, out, nullptr), 0);
  EXPECT_EQ(SetVerifyCertErrMsg(43002, out, nullptr), 2);
  EXPECT_EQ(std::string(out), Text(20143));
  EXPECT_EQ(SetVerifyCertErrMsg(43047, out, nullptr), 2);
  EXPECT_EQ(std::string(out), Text(20158));
  EXPECT_EQ(SetVerifyCertErrMsg(43104, out, nullptr), 1);
  EXPECT_EQ(std::string(out), Text(20184));
  // The marker shows whether the call touched the stamp: 43060 is in class 1 like the timed codes
  // below but must leave it alone.
  std::strcpy(stamp, "none");
  EXPECT_EQ(SetVerifyCertErrMsg(43060, out, stamp), 1);
  EXPECT_STREQ(stamp, "none");
  for (int timed : {43034, 43062, 43073, 43093}) {
    std::strcpy(stamp, "none");
    EXPECT_EQ(SetVerifyCertErrMsg(timed, out, stamp), 1);
    // A stamp of 19 characters fits the 32-byte buffer with its closing zero. The length is
    // pinned, the time itself is not.
    EXPECT_EQ(std::strlen(stamp), 19u) << timed;
  }
  EXPECT_EQ(SetVerifyCertErrMsg(25220, out, nullptr), 2);
  // For this code the message comes from KTO_GetErrReason and not from a numbered text. The
  // expected string is cut to 1,023 bytes because that is what the 1,024-byte buffer can hold; a
  // shorter reason is unchanged by substr.
  EXPECT_EQ(std::string(out), std::string(KTO_GetErrReason(25220, 1)).substr(0, 1023));
}

// Runs each TEST_P above once per language. The lambda puts the language's name in the test name
// in place of an index.
INSTANTIATE_TEST_SUITE_P(BothLanguages, ErrorTexts, ::testing::Values(1042, 1033),
                         [](const auto& info) { return info.param == 1042 ? "Korean" : "English"; });

// The first x expands to the header's number, while #x keeps the spelling, since an operand of #
// is not expanded. N(CKR_PIN_INCORRECT) thus becomes {0xA0, "CKR_PIN_INCORRECT"}, and number and
// name cannot drift apart.
#define N(x) {x, #x}
struct Name {
  unsigned long value;
  // Must stay in the same order as util::kPkcs11Names, because the test below compares the two
  // index by index. A name added to one has to go in at the same place in the other, and the count
  // of 83 has to follow.
  const char* name;
} const kStandard[] = {N(CKR_OK), N(CKR_CANCEL), N(CKR_HOST_MEMORY), N(CKR_SLOT_ID_INVALID), N(CKR_GENERAL_ERROR), N(CKR_FUNCTION_FAILED), N(CKR_ARGUMENTS_BAD), N(CKR_NO_EVENT), N(CKR_NEED_TO_CREATE_THREADS), N(CKR_CANT_LOCK), N(CKR_ATTRIBUTE_READ_ONLY), N(CKR_ATTRIBUTE_SENSITIVE), N(CKR_ATTRIBUTE_TYPE_INVALID), N(CKR_ATTRIBUTE_VALUE_INVALID), N(CKR_DATA_INVALID), N(CKR_DATA_LEN_RANGE), N(CKR_DEVICE_ERROR), N(CKR_DEVICE_MEMORY), N(CKR_DEVICE_REMOVED), N(CKR_ENCRYPTED_DATA_INVALID), N(CKR_ENCRYPTED_DATA_LEN_RANGE), N(CKR_FUNCTION_CANCELED), N(CKR_FUNCTION_NOT_PARALLEL), N(CKR_FUNCTION_NOT_SUPPORTED), N(CKR_KEY_HANDLE_INVALID), N(CKR_KEY_SIZE_RANGE), N(CKR_KEY_TYPE_INCONSISTENT), N(CKR_KEY_NOT_NEEDED), N(CKR_KEY_CHANGED), N(CKR_KEY_NEEDED), N(CKR_KEY_INDIGESTIBLE), N(CKR_KEY_FUNCTION_NOT_PERMITTED), N(CKR_KEY_NOT_WRAPPABLE), N(CKR_KEY_UNEXTRACTABLE), N(CKR_MECHANISM_INVALID), N(CKR_MECHANISM_PARAM_INVALID), N(CKR_OBJECT_HANDLE_INVALID), N(CKR_OPERATION_ACTIVE), N(CKR_OPERATION_NOT_INITIALIZED), N(CKR_PIN_INCORRECT), N(CKR_PIN_INVALID), N(CKR_PIN_LEN_RANGE), N(CKR_PIN_EXPIRED), N(CKR_PIN_LOCKED), N(CKR_SESSION_CLOSED), N(CKR_SESSION_COUNT), N(CKR_SESSION_HANDLE_INVALID), N(CKR_SESSION_PARALLEL_NOT_SUPPORTED), N(CKR_SESSION_READ_ONLY), N(CKR_SESSION_EXISTS), N(CKR_SESSION_READ_ONLY_EXISTS), N(CKR_SESSION_READ_WRITE_SO_EXISTS), N(CKR_SIGNATURE_INVALID), N(CKR_SIGNATURE_LEN_RANGE), N(CKR_TEMPLATE_INCOMPLETE), N(CKR_TEMPLATE_INCONSISTENT), N(CKR_TOKEN_NOT_RECOGNIZED), N(CKR_TOKEN_WRITE_PROTECTED), N(CKR_UNWRAPPING_KEY_HANDLE_INVALID), N(CKR_UNWRAPPING_KEY_SIZE_RANGE), N(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT), N(CKR_USER_ALREADY_LOGGED_IN), N(CKR_USER_NOT_LOGGED_IN), N(CKR_USER_PIN_NOT_INITIALIZED), N(CKR_USER_TYPE_INVALID), N(CKR_USER_ANOTHER_ALREADY_LOGGED_IN), N(CKR_USER_TOO_MANY_TYPES), N(CKR_WRAPPED_KEY_INVALID), N(CKR_WRAPPED_KEY_LEN_RANGE), N(CKR_WRAPPING_KEY_HANDLE_INVALID), N(CKR_WRAPPING_KEY_SIZE_RANGE), N(CKR_WRAPPING_KEY_TYPE_INCONSISTENT), N(CKR_RANDOM_SEED_NOT_SUPPORTED), N(CKR_RANDOM_NO_RNG), N(CKR_DOMAIN_PARAMS_INVALID), N(CKR_BUFFER_TOO_SMALL), N(CKR_SAVED_STATE_INVALID), N(CKR_INFORMATION_SENSITIVE), N(CKR_STATE_UNSAVEABLE), N(CKR_CRYPTOKI_NOT_INITIALIZED), N(CKR_CRYPTOKI_ALREADY_INITIALIZED), N(CKR_MUTEX_BAD), N(CKR_MUTEX_NOT_LOCKED)};
#undef N

TEST(Pkcs11Texts, NamesAgreeWithTheStandardsHeader) {
  // Both sizes are asserted before the loop, so that indexing up to 82 cannot run past either
  // array.
  ASSERT_EQ(util::kPkcs11NameCount, 83u);
  ASSERT_EQ(sizeof kStandard / sizeof kStandard[0], 83u);
  for (size_t i = 0; i < 83; ++i) {
    EXPECT_EQ(util::kPkcs11Names[i].value, kStandard[i].value);
    EXPECT_STREQ(util::kPkcs11Names[i].name, kStandard[i].name);
    char out[1024];
    int code = 0;
    PKCS11_SetErrCodeMsg(kStandard[i].value, nullptr, &code, out);
    // The reported code is the PKCS#11 value plus 5000, which keeps these values apart from the
    // small codes: 0xA0 is 160 and gives 5160. CKR_OK gets its name and offset like the rest.
    EXPECT_EQ(code, static_cast<int>(kStandard[i].value + 5000));
    EXPECT_STREQ(out, kStandard[i].name);
  }
}

TEST(Pkcs11Texts, UnknownValuesAndTheMissingToken) {
  char out[1024];
  int code = 0;
  PKCS11_SetErrCodeMsg(0xA0, nullptr, &code, out);
  EXPECT_EQ(code, 5160);
  EXPECT_STREQ(out, "CKR_PIN_INCORRECT");
  // 0x04 is not in the name list. The offset alone would give 5004, a number for which the code
  // table has its own text, but through this function the message is the unknown-error line.
  PKCS11_SetErrCodeMsg(0x04, nullptr, &code, out);
  EXPECT_EQ(code, ZRQV_ERR_HSM_REQUEST);
  EXPECT_STREQ(out, "[PKCS11] Unknown Error");
  // An unknown value still gets the offset, 512 + 5000 = 5512, so the caller can work back to the
  // original value even though the text does not name it.
  PKCS11_SetErrCodeMsg(0x200, nullptr, &code, out);
  EXPECT_EQ(code, 5512);
  EXPECT_STREQ(out, "[PKCS11] Unknown Error");
  // CKR_VENDOR_DEFINED is 0x80000000, and adding 5000 goes beyond what an int holds, so just the
  // text is compared here.
  PKCS11_SetErrCodeMsg(CKR_VENDOR_DEFINED, nullptr, &code, out);
  EXPECT_STREQ(out, "[PKCS11] Unknown Error");
  // 0xE0, CKR_TOKEN_NOT_PRESENT, is absent from the name list: its message is a text of the
  // language library, 20287, so the language has to be set first. The code keeps the offset, 224 +
  // 5000 = 5224. No fixture cleans up for a plain TEST, hence the release at the end.
  ZRQV_SetLanguage(1042);
  PKCS11_SetErrCodeMsg(0xE0, nullptr, &code, out);
  EXPECT_EQ(code, 5224);
  EXPECT_EQ(std::string(out), Text(20287));
  FreeNimbraLangLibrary();
}

}  // namespace
