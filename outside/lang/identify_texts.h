// The texts of the identification and recovery dialogs. Included by
// strings.cpp beside its own rows; an id that strings.cpp holds keeps its text.
#pragma once

constexpr Row kIdentifyRows[] = {
    // Identification.
    {1218, "본인 확인용 인증서 선택", "Choose a certificate for identification"},
    {10087, "본인 확인에 사용할 인증서를 선택하십시오.", "Choose the certificate that identifies you."},
    {20124, "목록에 인증서가 없습니다.", "The list holds no certificate."},
    {20125, "인증서 암호를 입력하십시오.", "Enter the certificate password."},
    {20126, "지정된 인증서를 찾을 수 없습니다.", "The requested certificate was not found."},
    // Recovery.
    {1220, "인증서 복구", "Recover a certificate"},
    {1320, "복구할 인증서", "Certificates to recover"},
    {1321, "저장 위치", "Store in"},
    {1128, "IC카드", "IC card"},
    {1383, "일련번호", "Serial"},
    {1384, "만료일", "Expires"},
    {10090, "복구할 인증서와 저장 위치를 선택하십시오.", "Choose the certificate to recover and where to store it."},
    {20106, "암호 입력이 취소되었습니다.", "The password entry was cancelled."},
    // The recovered-certificate password.
    {1340, "IC카드 인증서 암호 변경", "Change the IC card certificate password"},
    {10156, "IC카드에 저장된 인증서의 현재 암호와 새 암호를 입력하십시오.",
     "Enter the current and the new password of the certificate on the IC card."},
    {1341, "현재 암호", "Current password"},
    {1342, "새 암호", "New password"},
    {1343, "새 암호 확인", "Repeat new password"},
};
