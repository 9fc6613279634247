/*
 * Keeps the engine's message texts in a constant table and hands out a copy of one by its id. The
 * language is asked for again at each lookup, so nothing is cached between calls. ErrReason
 * computes the ids from block bases, code 503 for instance as 106 + 2 = 108, the memory text;
 * renumbering an entry therefore changes which message a result code shows.
 */
#include "qmjUtil/strings.h"

#include <plat/system.h>
#include <plat/text.h>

namespace qmj {
namespace {

// Both pointers refer to string literals, which live as long as the program, so an entry owns
// nothing. Saving the source in another encoding than UTF-8 would break the Korean texts'
// conversion.
struct Entry {
  unsigned id;
  const char* english;
  const char* korean;  // UTF-8 here; handed out in the code page
};

// The engine's own texts, by string id.
const Entry kTable[] = {
    {100, "[Verifying signature failure]\nSigned Data Parsing Error : cannot find signer cert",
     "[서명검증 실패]\n서명된 메일에서 서명자의 인증서를 찾을 수 없습니다."},
    {101, "[Verifying signature failure]\nFail to verify signature.",
     "[서명 검증 실패]\n서명 검증에 실패하였습니다."},
    {102, "[Verifying signature failure]\nSigned mail contains no plain data.",
     "[서명검증 실패]\n서명된 메일에 원문이 없습니다."},
    {103, "Oss initialize fail!",
     "OSS 객체를 생성할 수 없습니다."},
    {104, "Oss finalize fail!",
     "OSS 객체 소멸시에 오류가 발생했습니다."},
    {105, "Invalid cert format!",
     "인증서의 형식이 올바르지 않습니다."},
    {106, "putting password was canceled !",
     "비밀번호 입력이 취소되었습니다."},
    {107, "incorrect password!",
     "잘못된 비밀번호가 3 회이상 입력되었습니다."},
    {108, "insuffienct memory!",
     "시스템의 메모리가 충분하지 않아서 정상적인 작업이 불가능 합니다."},
    {109, "can't find matched certificate and key",
     "해당되는 인증서와 개인키를 찾을 수 없습니다."},
    {110, "key encryption fail!",
     "개인키를 암호화 하는과정에서 오류가 발생하였습니다."},
    {111, "generated certificate and key couldn't be saved!",
     "생성된 개인키와 인증서의 저장이 실패하였습니다."},
    {112, "generating self-signed certificate and key was canceled!",
     "Self-signed 인증서 생성이 취소되었습니다."},
    {113, "valid certificate and key not found!",
     "유효한 인증서나 개인키를 찾을 수 없습니다."},
    {114, "WinINet error!",
     "인증서 등록시 인터넷 연결 혹은 전송에 실패하였습니다."},
    {115, "This message is not for this system!",
     "이 메세지는 이 시스템에서는 복호화 할수 없습니다."},
    {116, "confirm message isn't prepared",
     "수신확인 메세지가 프로토콜 오류입니다."},
    {117, "Cancel to choose the certificate.",
     "인증서 선택이 취소되었습니다."},
    {118, "Invalid certificate was selected more than 3 times.",
     "잘못된 인증서를 3번 이상 선택했습니다."},
    {119, "mime parsing error!",
     "수신된 메세지에 오류가 있습니다."},
    {120, "selected an invalid certificate.<br><br>another certificate Select  or  please check the certificate's validity period.",
     "잘못된 인증서를 선택하였습니다. <br><br>다른 인증서를 선택하거나 해당 인증서의 유효기간을 확인 해주세요."},
    {300, "Verifying certficiate takes sevaral time depending on server condition...",
     "인증서 검증이 서버에따라 수분이 소요됩니다..."},
    {302, "Verify a resident registration number[Registration of business number]",
     "주민등록(사업자등록)번호 검증"},
    {303, "Enter a resident registration [foreigner, corporation]number for  identifying the person himself[herself]. [exclusive of '-']",
     "본인 확인을 위하여 주민(외국인, 법인)등록번호를 입력해주십시오.('-' 없이)"},
    {230, "key change algorithm not supported !",
     "암호화된 메일의 키 교환 알고리즘이 지원되지 않습니다."},
    {231, "Fail to decrypt for invalid data type.",
     "메시지 타입이 유효하지 않아 복호화에 실패했습니다."},
    {232, "Fail to decrypt for incorrect encryption  algorithm.",
     "암호화 알고리즘정보가 올바르지 않아 복호화에 실패했습니다."},
    {233, "Certificate couldn't be found!",
     "인증서가 없어서 복호화할 수 없습니다."},
    {234, "Fail to decrypt for unknown error reason.",
     "알수 없는 에러가 발생하여 복호화에 실패했습니다."},
};

}  // namespace

// Goes by the user's language setting, and compares the whole identifier, sublanguage included.
bool MachineIsKorean() { return GetUserDefaultLangID() == 1042; }

std::string LoadEngineString(unsigned id) {
  // A plain scan in which the first match wins, so an id must not occur twice. The entries need no
  // order: 230 to 234 stand after 303.
  for (const Entry& e : kTable)
    if (e.id == id) return MachineIsKorean() ? plat::Utf8ToAnsi(e.korean) : std::string(e.english);
  // Empty is the sign for an unknown id; ErrReason puts its "UnDefined Error Reason" text in its
  // place.
  return {};
}

}  // namespace qmj
