// The texts of the renewal and revocation selection dialogs and the reminders
// the selection dialogs share. Included by strings.cpp beside its own rows; an
// id that strings.cpp holds keeps its text.
#pragma once

constexpr Row kSelectionRows[] = {
    {1219, "로그인 인증서 선택", "Choose a certificate to log on"},
    {1225, "인증서 갱신", "Certificate renewal"},
    {1226, "인증서 폐지", "Certificate revocation"},
    // The signing dialog's titles by purpose, its status line and the log-on's.
    {1227, "인증서 선택", "Choose a certificate"},
    {1228, "복호화용 인증서 선택", "Choose a certificate to decrypt with"},
    {1229, "하드디스크 인증서 선택", "Choose a certificate on the hard disk"},
    {1230, "전자서명용 인증서 선택", "Choose a certificate to sign with"},
    {10089, "로그인에 사용할 인증서를 선택하고 암호를 입력하십시오.", "Choose the certificate to log on with and enter its password."},
    {10093, "전자서명에 사용할 인증서를 선택하고 암호를 입력하십시오.", "Choose the certificate to sign with and enter its password."},
    {10091, "갱신할 인증서를 선택하십시오.", "Choose the certificate to renew."},
    {10092, "폐지할 인증서를 선택하십시오.", "Choose the certificate to revoke."},
    {20129, "요청한 일련번호의 인증서가 이 매체에 없습니다.",
     "No certificate with the requested serial number is on this medium."},
};
