// The texts both viewer controls carry under the same ids, Korean and English.
#include <plat/text.h>

#include "paths.h"
#include "resources.h"

namespace qmrctrl {
namespace {

struct Text {
  int id;
  const char* korean;
  const char* english;
};
const Text kTexts[] = {
    {100, "QMJViewer", "QMJViewer"},
    {200, "첨부 파일 저장 ...", "Save the attached file..."},
    {251, "수신된 메일의 smime_header 혹은 info_msg 가 올바르지 않습니다.", "base64 decoding fail!"},
    {252, "시스템의 자원이 부족하여 메모리 할당에 실패하였습니다.", "memory allocation fail!"},
    {253, "시스템의 자원이 충분하지 않아서 정상적인 동작을 할 수 없습니다.", "insufficient system resource!"},
    {254, "잘못된 메세지가 수신되었습니다.", "received message must be incorrect!"},
    {255, "헤더나 바디의 입력이 없거나 처리되지 않았습니다.", "There is no header/body. Or header/body was not processed."},
    {256, "예", "Yes"},
    {257, "아니오", "No"},
    // How a print ended (the error text is followed by the code and ")").
    {260, "알림", "Notice"},
    {261, "정상적으로 출력 되었습니다.", "The mail has been printed."},
    {262, "출력이 취소 되었습니다.", "Printing was cancelled."},
    {263, "출력 프로세스에서 에러가 발생 하였습니다. 에러코드(", "The mail could not be printed. Error code ("},
    {264, "현재 사용자 컴퓨터에는 등록된 프린터가 없습니다.", "No printer is installed on this computer."},
    {265, "인쇄 관리자가 설치되어 있지 않아 인쇄할 수 없습니다.", "The print manager is not installed: the mail cannot be printed."},
    // The verdict on a signature that does not match the mail's text (258 is
    // code 57's, which has no text of its own).
    {266, "아니오: 서명이 메일의 내용과 맞지 않습니다. 서명된 뒤에 내용이나 서명이 바뀌었습니다.",
     "No: the signature does not match the mail's text; the text or its signature was changed after signing."},
    // The same where the page handed the mail over as characters that were
    // not plain ASCII and matched in neither the code page nor UTF-8.
    {267, "아니오: 메일의 내용을 서명된 그대로 확인할 수 없습니다. 페이지가 내용을 글자로 넘겼고, 그 글자는 "
          "이 컴퓨터의 코드 페이지로도 UTF-8로도 서명과 맞지 않습니다.",
     "No: the mail's text cannot be checked as it was signed: the page handed it over as characters, which match "
     "the signature neither in this computer's code page nor in UTF-8."},
    // A signature that verified under a trusted root by someone the mail
    // does not name as its sender (%1: the signer's name), and by a
    // certificate that names no address, so the sender cannot be told.
    {268, "아니오: 서명한 사람(%1)은 보낸 사람이 아닙니다. 서명자의 인증서에 From이나 Sender의 주소가 없습니다.",
     "No: the signer (%1) is not the sender: the signer's certificate does not name the From or Sender address."},
    {269, "%1의 서명입니다. 인증서에 메일 주소가 없어 보낸 사람의 서명인지 확인할 수 없습니다.",
     "Signed by %1; the certificate names no mail address, so it does not show that the sender signed."},
};

}  // namespace

std::string SharedText(int id) {
  for (const Text& t : kTexts)
    if (t.id == id) return plat::Utf8ToAnsi(ViewerLanguage() == 1042 ? t.korean : t.english);
  return {};
}

}  // namespace qmrctrl
