// The texts of the signing-information dialogs, the IC card import and the
// certificate install. Included by strings.cpp beside its own rows; an id that
// strings.cpp holds keeps its text.
#pragma once

const Row kPeripheryRows[] = {
    // Signing information.
    {1281, "전자서명 정보", "Signing information"},
    {1287, "서명 파일 정보", "Signed file"},
    {1293, "파일 정보", "File"},
    {1296, "원본 파일 저장", "Save original"},
    {1297, "서명자", "Signers"},
    {1301, "수정한 날짜", "Modified"},
    {1304, "서명 추가", "Add signature"},
    {1305, "크기", "Size"},
    {10124, "다음 내용에 전자서명합니다.", "You are about to sign the following content."},
    {10125, "전자서명된 파일입니다.", "This file is signed."},
    // IC card import and the certificate install.
    {1110, "인증서 설치", "Install certificate"},
    {1308, "인증서 보기 및 검증", "View and verify"},
    {1309, "설치", "Install"},
    {1310, "인증서", "Certificate"},
    {1332, "IC카드 인증서", "IC card certificates"},
    {1333, "가져오기", "Import"},
    {1334, "삭제", "Delete"},
    {10148, "IC카드에 저장된 인증서입니다.", "The certificates on the IC card."},
    {10112, "CA 인증서 %s 을(를) 설치합니다.", "The CA certificate %s will be installed."},
    {10113, "%s 님의 인증서(발급자 %s)를 설치합니다.", "The certificate of %s (issued by %s) will be installed."},
    {10114, "서버 인증서 %s (발급자 %s)를 설치합니다.", "The server certificate %s (issued by %s) will be installed."},
    {10115, "사용자 인증서 %s (발급자 %s)를 설치합니다.", "Your certificate %s (issued by %s) will be installed."},
    // The zip content list.
    {1294, "열기", "Open"},
    {1325, "압축 파일 내용", "Archive contents"},
    {1326, "저장", "Save"},
    {1432, "수정한 날짜", "Modified"},
    {1433, "압축률", "Ratio"},
    {1434, "압축 크기", "Packed"},
    {1435, "경로", "Path"},
    {10167, "저장할 폴더를 선택하십시오.", "Choose the folder to save to."},
    {10168, "저장했습니다.", "Saved."},
    {20284, "파일을 열 수 없습니다.", "The file cannot be opened."},
    {20285, "파일을 저장할 수 없습니다.", "The file cannot be saved."},
};
