// Sentences of the PKCS#11 codes in both languages.
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

namespace {

// The code-page 949 form of a UTF-8 text.
std::string Cp949(const std::string& utf8) {
  // The literals in this source are UTF-8, while the library hands out its Korean sentences in
  // code page 949, so the expected text has to be converted before the two can be compared byte
  // for byte.
  iconv_t cd = iconv_open("CP949", "UTF-8");
  // Code page 949 takes at most two bytes for a character, so twice the UTF-8 length plus four
  // leaves more room than the conversion can use.
  std::string in = utf8, out(in.size() * 2 + 4, '\0');
  char *ip = in.data(), *op = out.data();
  size_t il = in.size(), ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv lowers ol by the bytes it writes, so the difference is the converted length. One Hangul
  // syllable is 3 bytes of UTF-8: the buffer has 10 bytes, 2 are written, ol ends at 8 and the
  // result keeps 2.
  out.resize(out.size() - ol);
  return out;
}

// Fetches one sentence into a 101-byte buffer. The buffer is filled with 'x' beforehand, so a zero
// byte found by memchr must have been written by the call and proves that text and terminator fit.
std::string Message(uint32_t code, uint16_t language) {
  char text[101];
  memset(text, 'x', sizeof text);
  EXPECT_EQ(KTO_PKCS11_GetErrorMsg(code, text, language), 0);
  EXPECT_NE(memchr(text, 0, sizeof text), nullptr);
  return text;
}

// Pairs each code with its sentence in both languages. Codes 2 and 49 share one sentence, codes 3
// and 417 give the name of their constant, and 1000, 97 and 0x80000000 fall through to "Unknown
// Error".
TEST(Pkcs11ErrorTexts, KoreanAndEnglishSentences) {
  struct Case {
    uint32_t code;
    const char* korean;
    const char* english;
  } cases[] = {
      {0, "완료되었습니다.", "Operation succeed."},
      {1001, "입력값이 유효하지 않습니다.", "Invalid input value."},
      {1002, "설정파일을 읽을 수 없습니다.", "There is no configuration file."},
      {1003, "사용할 수 있는 라이브러리가 존재하지 않습니다.", "There is no available provider's library."},
      {1004, "라이브러리를 읽는 중에 오류가 발생했습니다.", "Error occurs in loading library."},
      {1005, "사용가능한 토큰이 존재하지 않습니다.", "There is no availble token."},
      {1006, "메모리가 부족합니다.", "Memory allocation failed."},
      {1007, "인코딩을 위한 Context가 모두 사용중입니다.", "The context for encoding is full."},
      {1008, "보안토큰 비밀번호 입력이 취소되었습니다.", "The input for pin number is canceled."},
      {1101, "해당 객체가 존재하지 않습니다.", "There is no object."},
      {1102, "보안토큰의 객체 검색이 끝나지 않거나 같은 객체를 되풀이합니다.",
       "The token's object search does not end or repeats an object."},
      {1103, "보안토큰이 요청과 다른 객체를 돌려주었습니다.",
       "The token returned an object other than the one asked for."},
      {1104, "보안토큰에서 공개키를 읽을 수 없습니다.", "The public key cannot be read from the token."},
      {1200, "암호라이브러리 내에서 오류가 발생했습니다.", "Error occurs in cryptographic operation."},
      {2, "메모리가 부족합니다.", "There is no memory enough to operate."},
      {49, "메모리가 부족합니다.", "There is no memory enough to operate."},
      {7, "입력값이 올바르지 않습니다.", "Invalid input value"},
      {48, "보안 토큰을 인식 할 수 없습니다.", "Cryptographic token is removed."},
      {50, "보안 토큰을 인식 할 수 없습니다.", "Cryptographic token is removed."},
      {130, "유효하지 않은 객체입니다.", "The specified object handle is not valid."},
      {160, "잘못된 보안토큰 비밀번호입니다.", "Incorrect pin number"},
      {162, "유효하지 않은 보안토큰 비밀번호입니다.", "Invalid pin number"},
      {164, "더 이상 보안토큰 비밀번호를 사용할 수 없습니다.", "The specified pin is locked and cannot be used."},
      {224, "보안 토큰(USB/IC카드 등)이 정상적으로 꽂혀 있는지 확인하십시오.",
       "Check whether cryptographic token is available."},
      {226, "쓰기 방지가 되어 있어 데이터를 저장할 수 없습니다.",
       "The requested action could not be performed because the token is write-protected."},
      {257, "로그인이 필요합니다.",
       "The desired action cannot be performed because the appropriate user is not logged in."},
      {336, "할당된 메모리가 부족합니다.", "The output of the function is too large to fit in the supplied buffer."},
      {400, "이미 초기화되어 있습니다.", "The library has already been initialized."},
      {401, "이미 초기화되어 있습니다.", "The library has already been initialized."},
      {84, "지원되지 않는 기능입니다.", "The requested function is not supported by this library."},
      {105, "지원되지 기능 입니다.", "The requested function is not supported by this library."},
      {101, "키 정보가 유효하지 않습니다.", "Invalid key."},
      {261, "키 정보가 유효하지 않습니다.", "Invalid unwrappingkey."},
      {277, "키 정보가 유효하지 않습니다.", "Invalid unwrappingkey."},
      {3, "CKR_SLOT_ID_INVALID", "CKR_SLOT_ID_INVALID"},
      {417, "CKR_MUTEX_NOT_LOCKED", "CKR_MUTEX_NOT_LOCKED"},
      {1000, "Unknown Error", "Unknown Error"},
      {97, "Unknown Error", "Unknown Error"},
      {0x80000000u, "Unknown Error", "Unknown Error"},
  };
  // Language 1042 selects Korean and 1033 English. The code is streamed into each check because a
  // failure would otherwise not tell which row it came from.
  for (const Case& c : cases) {
    EXPECT_EQ(Message(c.code, 1042), Cp949(c.korean)) << c.code;
    EXPECT_EQ(Message(c.code, 1033), c.english) << c.code;
  }
}

// 1041 is the direct neighbour of 1042, and 0 and 0xFFFF are the ends of the 16-bit range, so only
// an exact match on 1042 may select Korean.
TEST(Pkcs11ErrorTexts, EveryLanguageButKoreanGetsEnglish) {
  for (uint16_t language : {0, 1041, 1033, 0xFFFF}) EXPECT_EQ(Message(1006, language), "Memory allocation failed.");
}

TEST(Pkcs11ErrorTexts, EverySentenceFitsTheCallersBuffer) {
  // The range takes in gaps between the known codes too. Message checks the terminator within 101
  // bytes, so only emptiness is left to check here.
  for (uint32_t code = 0; code < 1300; ++code)
    for (uint16_t language : {1042, 1033}) {
      std::string s = Message(code, language);
      EXPECT_FALSE(s.empty()) << code;
    }
}

}  // namespace
