// The texts of the renewal and revocation selection dialogs and the reminders
// the selection dialogs share. Included by strings.cpp beside its own rows; an
// id that strings.cpp holds keeps its text.
#pragma once

const Row kSelectionRows[] = {
    {1225, "인증서 갱신", "Certificate renewal"},
    {1226, "인증서 폐지", "Certificate revocation"},
    {10091, "갱신할 인증서를 선택하십시오.", "Choose the certificate to renew."},
    {10092, "폐지할 인증서를 선택하십시오.", "Choose the certificate to revoke."},
    {20129, "요청한 일련번호의 인증서가 이 매체에 없습니다.",
     "No certificate with the requested serial number is on this medium."},
};
