// String tables of the web-security texts by id. The Korean table is written
// here in UTF-8 and served in code page 949, converted once on first use.
#include <NimbraLang.h>

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <span>
#include <string>

#include <plat/text.h>

namespace {

// Answers a numeric text id with its Korean or English wording, the language being fixed when the
// program is built. Rows from several constant tables pass through ForEachTable, which serves both
// a compile-time check for repeated ids and the filling of one map. Table() builds that map on the
// first lookup and keeps it; the Korean build converts each text to code page 949 on the way in.
// NimbraLang_LoadString then finds the id and copies the text into the caller's buffer. Row must
// be declared ahead of the included tables, which use it.
struct Row {
  // The lookup key, matched exactly. Rows need not be in numeric order, since the map sorts them:
  // 449 stands after 10169 in kRows and is found all the same. A changed id breaks whoever asks
  // for the old number, as nothing here maps one id to another.
  UINT id;
  // Must hold UTF-8 bytes, because ToCp949 names that encoding to iconv. It must also use only
  // characters that code page 949 has: one that cannot be converted empties the whole text, and
  // the lookup then answers as if the id did not exist.
  const char* ko;  // UTF-8
  // Copied into the map without conversion. A %s is left in place by the lookup, so both languages
  // must hold the same placeholders in the same order. Row 10181, for example, takes the drive
  // first and the certificate's name second in Korean and in English; swapping them in one
  // language would show the values in the wrong places.
  const char* en;
};

// Texts that callers quote are kept as they stand; the others are short and plain.
constexpr Row kRows[] = {
    {1100, "알림", "Notice"},
    {1102, "인증서 삭제", "Delete"},
    {1104, "인증서 보기", "Certificate"},
    {1107, "확인", "OK"},
    {1108, "취소", "Cancel"},
    {1118, "인증서 찾기", "Find"},
    {1119, "인증서 보기", "View"},
    {1120, "인증서 위치", "Certificate location"},
    {1126, "휴대폰", "Phone"},
    {1137, "구분", "Kind"},
    {1138, "사용자", "User"},
    {1139, "만료일", "Valid to"},
    {1140, "발급자", "Issued by"},
    {1141, "하드 디스크", "Hard disk"},
    {1148, "IC카드", "IC card"},
    {1154, "발급 대상", "Issued to"},
    {1155, "이동식 디스크", "Removable disk"},
    {1156, "저장 토큰", "Storage token"},
    {1157, "보안 토큰", "Security token"},
    {1184, "인증서 암호는 대소문자를 구분합니다.", "Certificate passwords are case-sensitive."},
    {1185, "PIN은 장치의 창에서 입력합니다.", "Enter the PIN in the device's own window."},
    {1186, "인증서 암호", "Certificate password"},
    {1199, "발급자", "Issued by"},
    {1216, "오류", "Error"},
    {1233, "보안토큰 PIN", "Security token PIN"},
    {1234, "보안토큰", "Security token"},
    {1235, "보안토큰 PIN 입력", "Enter the security token PIN"},
    {1248, "항목", "Field"},
    {1249, "값", "Value"},
    {1250, "버전", "Version"},
    {1251, "일련 번호", "Serial number"},
    {1252, "서명 알고리즘", "Signature algorithm"},
    {1253, "발급자", "Issuer"},
    {1254, "유효 기간(시작)", "Valid from"},
    {1255, "유효 기간(끝)", "Valid to"},
    {1256, "주체", "Subject"},
    {1257, "공개 키", "Public key"},
    {1258, "주체 키 식별자", "Subject key identifier"},
    {1259, "인증서 정책", "Certificate policies"},
    {1260, "키 사용", "Key usage"},
    {1263, "공개 키 알고리즘", "Public key algorithm"},
    {1264, "확장 키 사용", "Extended key usage"},
    {1265, "기관 키 식별자", "Authority key identifier"},
    {1266, "기본 제한", "Basic constraints"},
    {1267, "기관 정보 액세스", "Authority information access"},
    {1268, "주체 대체 이름", "Subject alternative name"},
    {1269, "발급자 대체 이름", "Issuer alternative name"},
    {1270, "발급자 설명", "Issuer statement"},
    {1271, "CPS 주소", "CPS address"},
    {1272, "CRL 배포 지점", "CRL distribution points"},
    {1273, "사업자 등록 번호", "Registered number"},
    {1274, "대표자 이름", "Representative"},
    {1275, "대표자 직함", "Representative title"},
    {1278, "잠시 기다려 주십시오", "Please wait"},
    {1279, "전자서명 정보", "Signing information"},
    {1288, "사용자 정보", "User information"},
    {1299, "파일명", "File name"},
    {1346, "일반", "General"},
    {1347, "자세히", "Details"},
    {1348, "발급기관 정책", "Issuer policy"},
    {1349, "정책 전문 보기", "View the policy"},
    {1353, "인증서 파일 (*.pfx;*.p12)", "Certificate files (*.pfx;*.p12)"},
    {1354, "*.pfx;*.p12", "*.pfx;*.p12"},
    {1355, "모든 파일 (*.*)", "All files (*.*)"},
    {1356, "*.*", "*.*"},
    {1357, "인증서 (*.der;*.cer)", "Certificates (*.der;*.cer)"},
    {1358, "*.der;*.cer", "*.der;*.cer"},
    {1359, "개인키 (*.key)", "Private keys (*.key)"},
    {1360, "*.key", "*.key"},
    {1361, "인증서 (*.der)", "Certificates (*.der)"},
    {1362, "*.der", "*.der"},
    {1369, "확인", "Confirm"},
    {1370, "하드 디스크에 저장된 인증서", "Certificates on the hard disk"},
    {1371, "이동식 디스크에 저장된 인증서", "Certificates on a removable disk"},
    {1372, "저장 토큰에 저장된 인증서", "Certificates on a storage token"},
    {1373, "보안 토큰에 저장된 인증서", "Certificates on a security token"},
    {1374, "policy.tbl", "policy_en.tbl"},
    {1375, "저장매체", "Storage medium"},
    {1376, "알 수 없는 용도", "Unknown purpose"},
    {1377, "유효 기간", "Validity"},
    {1378, "%s 부터 ", "from %s "},
    {1379, "%s 까지", "to %s"},
    {1381, "발급자", "Issuer"},
    {1382, "주체 DN", "Subject DN"},
    {1390, "파일 선택", "Select a file"},
    {1391, "다른 이름으로 저장", "Save as"},
    {1392, "서명 파일 저장", "Save the signed file"},
    {1393, "원문 파일 저장", "Save the content file"},
    {1394, "암호화 파일 저장", "Save the enveloped file"},
    {1395, "압축 파일 저장", "Save the zip file"},
    {1396, "인증서 선택", "Select a certificate"},
    {1400, "휴대폰에 저장된 인증서", "Certificates on a phone"},
    {1401, "선택한 인증서를 봅니다", "View the selected certificate"},
    {1402, "인증서 파일을 찾습니다", "Find a certificate file"},
    {1403, "선택한 인증서를 삭제합니다", "Delete the selected certificate"},
    {1404, "인증서 (*.der)", "Certificates (*.der)"},
    {1424, "알림", "Notice"},
    {1425, "파일 처리 중", "Processing the file"},
    {1427, "인증서 정보", "Certificate information"},
    {1431, "인증서 세부 정보", "Certificate details"},
    {1436, "카드 리더", "Card reader"},
    {1437, "카드 리더 선택", "Select a card reader"},
    {1438, "선택", "Select"},
    {1440, "화상 키보드", "On-screen keyboard"},
    {10086, "인증서가 이미 있습니다. 덮어쓰시겠습니까?", "A certificate is already stored there. Overwrite it?"},
    {10088, "인증서를 읽고 있습니다.", "Reading certificates."},
    {10109, "보안토큰 PIN을 입력하십시오.", "Enter the security token PIN."},
    {10111, "USB 토큰 PIN을 입력하십시오.", "Enter the USB token PIN."},
    {10123, "인증서가 유효합니다.", "The certificate is valid."},
    {10160, "PIN을 입력하십시오.", "Enter the PIN."},
    {10161, "PIN은 4자리에서 8자리입니다.", "The PIN has 4 to 8 characters."},
    {10172, "파일의 해시를 계산하고 있습니다.", "Hashing the file."},
    {10173, "서명 파일을 쓰고 있습니다.", "Writing the signed file."},
    {10174, "서명된 원문을 추출하고 있습니다.", "Extracting the signed content."},
    {10175, "파일을 암호화하고 있습니다.", "Encrypting the file."},
    {10176, "파일을 복호화하고 있습니다.", "Decrypting the file."},
    {10177, "승인되지 않은 보안토큰 드라이버입니다. 계속하시겠습니까?", "This security token driver is not approved. Continue?"},
    {10178, "같은 인증서가 있습니다. 바꾸시겠습니까?", "The same certificate is stored. Replace it?"},
    {10179, "%s 인증서를 지우려면 암호를 입력하십시오.", "Enter the password to delete the certificate %s."},
    {10180, "%s 드라이브에 저장 매체를 넣으십시오.", "Insert the storage medium into drive %s."},
    {10233, "%s 드라이브에 이 인증서의 이전 항목 \"%s\"이(가) 있습니다. 확인을 누르면 새 항목을 저장한 뒤 이 항목의 인증서와 개인키를 삭제합니다.",
     "Drive %s holds an older entry of this certificate, \"%s\". OK deletes that entry's certificate and private key once the new entry is written."},
    {10181, "%s 드라이브에 %s 인증서가 있습니다. 덮어쓰시겠습니까?", "Drive %s already holds a certificate of %s. Overwrite it?"},
    {10182, "IC카드를 읽고 있습니다.", "Reading the IC card."},
    {10183, "%s 인증서의 암호를 입력하십시오.", "Enter the password of the certificate %s."},
    {10184, "IC카드의 법원 인증서를 읽고 있습니다.", "Reading the court certificate of the IC card."},
    {10185, "IC카드에 인증서를 저장하고 있습니다.", "Writing the certificate to the IC card."},
    {10186, "카드에 인증서가 있습니다. 바꾸시겠습니까?", "The card holds a certificate. Replace it?"},
    {10171, "보안 키패드", "Secure keypad"},
    {10187, "카드에 인증서가 있습니다. 덮어쓰시겠습니까?", "The card holds a certificate. Overwrite it?"},
    {10188, "IC카드의 법원 영역에 인증서를 저장하고 있습니다.", "Writing the certificate to the court applet of the IC card."},
    {10189, "IC카드에서 인증서를 삭제하고 있습니다.", "Deleting the certificate from the IC card."},
    {10226, "보안 모듈을 적용하려면 웹 브라우저를 다시 시작해야 합니다. 지금 다시 시작하시겠습니까?",
     "The web browser must be restarted to apply the security module. Restart it now?"},
    {10260, "암호를 입력하십시오.", "Enter the password."},
    {10261, "암호는 8자리 이하입니다.", "The password has at most 8 characters."},
    {10263, "사용할 카드 리더를 선택하십시오.", "Select the card reader to use."},
    {10267, "%s 화상 키보드가 없거나 오래된 버전입니다. %s 설치 페이지를 여시겠습니까?",
     "The %s on-screen keyboard is missing or out of date. Open the %s install page?"},
    {10264, "IC카드 암호를 입력하십시오.", "Enter the IC card password."},
    {20014, "이동식 디스크를 찾을 수 없습니다.", "No removable drive was found."},
    {20015, "인증서나 개인키를 읽거나 변환할 수 없습니다.",
     "The certificate or its private key cannot be read or converted."},
    {20016, "메모리가 부족합니다.", "Out of memory."},
    {20017, "Windows 암호화 API를 찾을 수 없습니다.", "The Windows CryptoAPI functions are not present."},
    {20020, "지원하지 않는 작업입니다.", "The operation is not supported."},
    {20022, "카드를 사용할 수 없습니다. 연결되어 있지 않거나 여기서 쓸 수 없는 카드입니다.",
     "The card cannot be used: it is not connected or not accepted here."},
    {20029, "인자가 올바르지 않습니다.", "An argument is not valid."},
    {20031, "작업이 취소되었거나 결과 없이 끝났습니다.", "The operation was cancelled or ended without a result."},
    {20036, "파일 선택 창을 열 수 없습니다.", "The file dialog cannot be opened."},
    {20037, "파일을 선택하지 않았습니다.", "No file was chosen."},
    {20040, "세션 키로 데이터를 암호화할 수 없습니다.", "The data cannot be encrypted with the session keys."},
    {20041, "USB 토큰 작업에 실패했습니다.", "The USB token operation failed."},
    {20113, "키 데이터베이스를 열 수 없습니다.", "The key database cannot be opened."},
    {20130, "다른 인증서 작업이 진행 중입니다.", "Another certificate operation is in progress."},
    {20131, "CSP를 선택하지 않았거나 CSP 또는 그 키 컨테이너를 열거나 만들 수 없습니다.",
     "No CSP was chosen, or the CSP or a key container in it cannot be opened or created."},
    {20132, "CSP가 키 쌍을 만들지 못했습니다.", "The CSP failed to generate a key pair."},
    {20133, "CSP가 난수를 만들지 못했습니다.", "The CSP failed to produce random bytes."},
    {20134, "공개키를 내보내거나 인코딩하지 못했습니다.", "The public key could not be exported or encoded."},
    {20135, "인증기관에 연결할 수 없습니다.", "The certification authority cannot be reached."},
    {20136, "이전 인증서를 CSP에서 삭제하지 못했습니다.", "The old certificate could not be removed from the CSP."},
    {20137, "이 저장매체에서 지원하지 않는 인증기관 유형입니다.", "This CA type is not supported on this medium."},
    {20138, "CA 인증서 위치가 없습니다.", "The CA certificate locations are missing."},
    {20139, "CSP를 선택하지 않았습니다.", "No cryptographic service provider was chosen."},
    {20140, "상위 인증서의 폐지 목록이 있는 디렉터리에 연결할 수 없어 폐지 여부를 확인할 수 없습니다.",
     "The directory of an issuing certificate's revocation list cannot be reached, so its revocation cannot be checked."},
    {20141, "상위 인증서의 폐지 목록이 아직 유효하지 않습니다. 이 컴퓨터의 시간보다 나중에 효력이 생깁니다.",
     "The revocation list of an issuing certificate is not valid yet: it takes effect after this computer's time."},
    {20142, "인증서를 확인할 수 없습니다.", "The certificate cannot be checked."},
    {20143, "메모리가 부족하여 인증서를 확인할 수 없습니다.", "There is not enough memory to check the certificate."},
    {20144, "인증서를 해석할 수 없습니다.", "The certificate cannot be decoded."},
    {20145, "인증서가 폐지되었습니다.", "The certificate was revoked."},
    {20146, "인증서 유효 기간이 지났습니다.", "The certificate has expired."},
    {20147, "인증서가 아직 유효하지 않습니다.", "The certificate is not yet valid."},
    {20148, "인증서의 폐지 목록을 찾을 수 없어 폐지 여부를 확인할 수 없습니다.",
     "The certificate's revocation list cannot be found, so its revocation cannot be checked."},
    {20149, "인증서의 폐지 목록이 아직 유효하지 않습니다. 이 컴퓨터의 시간보다 나중에 효력이 생깁니다.",
     "The certificate's revocation list is not valid yet: it takes effect after this computer's time."},
    {20150, "인증서의 폐지 목록의 유효 기간이 지났습니다.", "The certificate's revocation list is out of date."},
    {20151, "상위 인증서가 폐지되었습니다.", "An issuing certificate was revoked."},
    {20152, "인증서의 서명이 올바르지 않습니다.", "The certificate's signature is not valid."},
    {20153, "상위 인증서에 이 인증서를 발급할 권한이 없습니다.",
     "An issuing certificate may not issue this certificate."},
    {20154, "상위 인증서를 찾을 수 없습니다.", "An issuing certificate cannot be found."},
    {20155, "상위 인증서의 서명이 올바르지 않습니다.", "The signature of an issuing certificate is not valid."},
    {20156, "상위 인증서의 유효 기간이 지났습니다.", "An issuing certificate has expired."},
    {20157, "상위 인증서가 아직 유효하지 않습니다.", "An issuing certificate is not yet valid."},
    {20158, "신뢰하는 최상위 인증서로 이어지지 않는 인증서입니다.",
     "The certificate does not lead to a trusted root certificate."},
    {20159, "인증서의 이름이 상위 인증서의 이름 제약을 벗어납니다.",
     "A certificate's names are outside the name constraints of its issuer."},
    {20160, "인증서 경로가 너무 깁니다.", "The certificate path is too long."},
    {20161, "인증서에 알 수 없는 중요 확장, 잘못되었거나 중복된 확장, 또는 서로 맞지 않는 확장이 있습니다.",
     "A certificate has an extension that is unknown and critical, malformed, repeated, or at odds with another."},
    {20162, "폐지 목록을 해석할 수 없거나, 서명이 올바르지 않거나, 발급자에게 폐지 목록을 서명할 권한이 없습니다.",
     "The revocation list cannot be read, its signature is not valid, or its issuer may not sign revocation lists."},
    {20163, "상위 인증서가 인증서에 적힌 발급자와 맞지 않습니다.",
     "The issuing certificate is not the one the certificate names."},
    {20164, "인증서의 폐지 목록을 가져올 수 없어 폐지 여부를 확인할 수 없습니다.",
     "The certificate's revocation list cannot be fetched, so its revocation cannot be checked."},
    {20165, "인증서의 폐지 목록이 있는 디렉터리에 연결할 수 없어 폐지 여부를 확인할 수 없습니다.",
     "The directory of the certificate's revocation list cannot be reached, so its revocation cannot be checked."},
    {20166, "폐지 목록의 다음 갱신 시간이 없습니다.", "The revocation list has no next update."},
    {20167, "폐지 목록을 해석할 수 없습니다.", "The revocation list cannot be decoded."},
    {20168, "폐지 목록 배포 지점이 없습니다.", "The certificate names no revocation list."},
    {20169, "폐지 목록 발행 시간을 확인하십시오.", "Check the issue time of the revocation list."},
    {20170, "폐지 목록에 지원하지 않는 중요 확장 필드가 있어 폐지 여부를 확인할 수 없습니다.",
     "A revocation list has a critical extension that is not supported, so revocation cannot be checked."},
    {20171, "상위 인증서의 폐지 목록을 찾을 수 없어 폐지 여부를 확인할 수 없습니다.",
     "The revocation list of an issuing certificate cannot be found, so its revocation cannot be checked."},
    {20172, "상위 인증서의 폐지 목록의 유효 기간이 지났습니다.",
     "The revocation list of an issuing certificate is out of date."},
    {20173, "상위 인증서의 폐지 목록을 가져올 수 없어 폐지 여부를 확인할 수 없습니다.",
     "The revocation list of an issuing certificate cannot be fetched, so its revocation cannot be checked."},
    {20174, "상위 인증서를 가져올 수 없습니다.", "An issuing certificate cannot be fetched."},
    {20175, "상위 인증서를 해석할 수 없습니다.", "An issuing certificate cannot be decoded."},
    {20176, "상위 인증서 저장소를 열 수 없습니다.", "The store of issuing certificates cannot be opened."},
    {20177, "상위 인증서 유효 시간을 확인하십시오.", "Check the validity time of an issuing certificate."},
    {20178, "인증서 경로 확인 옵션이 올바르지 않습니다.", "A path check option is not valid."},
    {20179, "인증서 경로 확인을 지원하지 않습니다.", "The path check is not supported."},
    {20180, "인증서 정책 매핑이 올바르지 않습니다.", "A policy mapping is not valid."},
    {20181, "인증서 정책 제약을 만족하지 않습니다.", "A policy constraint is not met."},
    {20182, "이름 제약을 만족하지 않습니다.", "A name constraint is not met."},
    {20183, "기본 제약을 만족하지 않습니다.", "A basic constraint is not met."},
    {20184, "키 용도를 만족하지 않습니다.", "A key usage is not met."},
    {20185, "알 수 없는 중요 확장 필드가 있습니다.", "An unknown critical extension is present."},
    {20186, "중요 확장 필드를 처리할 수 없습니다.", "A critical extension cannot be processed."},
    {20187, "신뢰 목록을 확인할 수 없습니다.", "The trust list cannot be checked."},
    {20188, "인증서 확인 중 알 수 없는 결과가 나왔습니다.", "The certificate check gave an unknown result."},
    {20189, "인증서 또는 인증서의 본인확인 정보를 처리할 수 없습니다.",
     "The certificate or its identity data cannot be processed."},
    {20190, "개인키 또는 개인키의 난수를 읽을 수 없습니다. 비밀번호를 확인하십시오.",
     "The private key or its random value cannot be read. Check the password."},
    {20191, "주민등록번호 또는 사업자등록번호가 인증서와 일치하지 않습니다.",
     "The identity number does not match the certificate."},
    {20192, "IC카드에 저장하지 못했습니다. 인증서를 하드디스크에 저장합니다.",
     "The certificate could not be stored on the IC card. It is stored on the hard disk instead."},
    {20193, "IC카드에 저장 공간이 없습니다. 카드의 인증서를 지우시겠습니까?",
     "The IC card is full. Delete a certificate from the card?"},
    {20196, "이미 있는 인증서를 덮어쓰지 않았습니다.", "The stored certificate was not overwritten."},
    {20197, "인증서를 찾을 수 없습니다: %s", "No such certificate: %s"},
    {20198, "PIN이 올바르지 않습니다.", "The PIN is wrong."},
    {20199, "새 PIN을 저장하지 못했습니다.", "The new PIN could not be stored."},
    {20200, "USB 토큰의 인증서를 읽지 못했습니다.", "The certificate on the USB token could not be read."},
    {20201, "USB 토큰에 인증서를 저장하지 못했습니다.", "The certificate could not be stored on the USB token."},
    {20202, "USB 토큰의 개인키를 읽지 못했습니다.", "The private key on the USB token could not be read."},
    {20203, "USB 토큰에 개인키를 저장하지 못했습니다.", "The private key could not be stored on the USB token."},
    {20204, "USB 토큰 드라이버의 기능이 없습니다.", "A function of the USB token driver is missing."},
    {20205, "USB 토큰의 데이터 길이가 올바르지 않습니다.", "A length stored on the USB token is not valid."},
    {20206, "PIN을 확인할 수 없습니다.", "The PIN cannot be checked."},
    {20207, "토큰 드라이버를 읽을 수 없습니다: %s", "The token driver cannot be loaded: %s"},
    {20208, "USB 토큰이 연결되어 있지 않습니다.", "No USB token is plugged in."},
    {20209, "USB 토큰에 인증서가 없습니다.", "The USB token holds no certificate."},
    {20210, "USB 토큰의 일련번호를 읽지 못했습니다.", "The serial number of the USB token could not be read."},
    {20211, "PIN이 올바르지 않습니다. 다시 입력하십시오.", "The PIN is wrong. Enter it again."},
    {20212, "IC카드에 연결할 수 없습니다. 카드 리더와 카드를 확인하십시오.",
     "The IC card cannot be connected. Check the reader and the card."},
    {20213, "IC카드의 인증서 수를 읽을 수 없거나, 카드에 이 종류의 인증서를 둘 곳이 없습니다.",
     "The certificates on the IC card cannot be counted, or the card has no place for this kind of certificate."},
    {20214, "IC카드에 인증서가 없습니다.", "The IC card holds no certificate."},
    {20215, "IC카드를 읽을 수 없습니다.", "The IC card cannot be read."},
    {20216, "IC카드에서 인증서 이름을 읽을 수 없습니다.", "The certificate on the IC card cannot be named."},
    {20217, "PIN 입력을 취소했습니다.", "PIN entry was cancelled."},
    {20218, "PIN이 올바르지 않습니다. 남은 횟수: %s", "The PIN is wrong. Tries left: %s"},
    {20219, "PIN이 올바르지 않습니다.", "The PIN is wrong."},
    {20220, "IC카드에서 인증서를 삭제하지 못했습니다.", "A certificate could not be deleted from the IC card."},
    {20221, "IC카드에 서명용 인증서와 개인키를 쓰지 못했습니다.",
     "The signing certificate and key could not be written to the IC card."},
    {20222, "IC카드에 키분배용 인증서와 개인키를 쓰지 못했습니다.",
     "The key-management certificate and key could not be written to the IC card."},
    {20223, "인증서를 찾을 수 없습니다: %s", "The certificate was not found: %s"},
    {20224, "인증서를 복사하지 못했습니다.", "The certificate could not be copied."},
    {20225, "인증서를 저장할 곳이 없습니다.", "There is no place to store the certificate."},
    {20226, "%s 드라이브에 인증서를 저장하지 않았습니다.", "The certificate was not written to drive %s."},
    {20227, "폴더를 만들 수 없습니다: %s", "The folder cannot be created: %s"},
    {20228, "폴더를 지울 수 없습니다: %s", "The folder cannot be removed: %s"},
    {20229, "파일을 열 수 없습니다: %s", "The file cannot be opened: %s"},
    {20230, "파일을 읽거나 쓸 수 없습니다: %s", "The file cannot be read or written: %s"},
    {20231, "파일이 비어 있습니다: %s", "The file is empty: %s"},
    {20232, "파일을 쓸 수 없습니다: %s", "The file cannot be written: %s"},
    {20233, "개인키를 읽을 수 없습니다.", "The private key cannot be read."},
    {20234, "개인키가 인증서와 맞지 않습니다.", "The private key does not match the certificate."},
    {20235, "암호가 올바르지 않습니다: %s", "The password is wrong: %s"},
    {20236, "암호가 맞지 않아 개인키를 열 수 없습니다.", "The password does not open the private key."},
    {20237, "PEM 형식의 인증서는 IC카드에 저장할 수 없습니다.",
     "A certificate in PEM text cannot be written to the IC card."},
    {20238, "새 암호로 개인키를 암호화할 수 없습니다.", "The private key cannot be protected under the new password."},
    {20239, "인증서 이름(DN)에 인증기관 폴더를 나타내는 o 또는 ou 속성이 없습니다.",
     "The certificate name (DN) has no o or ou attribute naming its CA folder."},
    {20240, "인증서를 찾을 수 없습니다.", "The certificate was not found."},
    {20241, "USB 토큰이 없습니다.", "No USB token answers."},
    {20242, "파일을 삭제하지 못했습니다: %s", "The file could not be deleted: %s"},
    {20243, "원본 파일 위에 결과를 쓸 수 없습니다: %s", "The output cannot be written over the file it comes from: %s"},
    {20244, "파일 작업 창을 만들 수 없습니다.", "The window of the file job cannot be created."},
    {20245, "CSP의 키 컨테이너를 열 수 없습니다.", "A key container of the CSP cannot be opened."},
    {20246, "CSP에서 인증서를 찾을 수 없습니다.", "No certificate was found in the CSP."},
    {20247, "CSP 인증서를 지울 수 없습니다.", "The CSP certificate cannot be removed."},
    {20248, "키 데이터베이스 파일이 올바르지 않습니다.", "The key database file is not valid."},
    {20249, "키 데이터베이스 파일을 쓸 수 없습니다: %s", "The key database file cannot be written: %s"},
    {20250, "키 데이터베이스에 항목이 없습니다.", "The key database holds no such entry."},
    {20251, "파일 검증을 취소했습니다.", "Verifying the files was cancelled."},
    {20252, "이 서명자가 이미 서명한 파일입니다: %s", "The file already holds a signature of this signer: %s"},
    {20253, "서명된 파일이 아닙니다.", "The file is not signed."},
    {20254, "파일 작업을 취소했습니다.", "The file job was cancelled."},
    {20255, "선택한 인증서는 이 전자봉투의 수신자가 아닙니다.",
     "The chosen certificate is not a recipient of this envelope."},
    {20256, "보안토큰 모듈을 선택하지 않았습니다.", "No security token module was chosen."},
    {20257, "보안토큰을 초기화할 수 없습니다.", "The security token cannot be initialised."},
    {20258, "휴대폰 모듈을 읽을 수 없습니다.", "The phone module cannot be loaded."},
    {20259, "휴대폰에서 인증서를 읽지 못했습니다.", "The certificate could not be read from the phone."},
    {20260, "휴대폰에 인증서를 저장하지 못했습니다.", "The certificate could not be stored on the phone."},
    {20261, "법원 IC카드가 법인용이 아닙니다. 이 인증서에는 법인용 카드가 필요합니다.",
     "The court IC card is not a corporate card, which this certificate needs."},
    {20262, "법원 IC카드가 개인용이 아닙니다. 이 인증서에는 개인용 카드가 필요합니다.",
     "The court IC card is not a personal card, which this certificate needs."},
    {20263, "암호 또는 PIN을 입력하지 않았습니다.", "The password or PIN was not entered."},
    {20264, "보안토큰 목록을 요청할 수 없습니다: %s", "The security token list cannot be requested: %s"},
    {20265, "보안토큰 목록을 내려받지 못했습니다: %s", "The security token list could not be downloaded: %s"},
    {20266, "보안토큰 세션을 열 수 없습니다.", "The security token session cannot be opened."},
    {20267, "국가 최상위 인증기관 인증서를 읽을 수 없습니다.", "The national root CA certificate cannot be read."},
    {20268, "보안토큰 모듈 설정에 모듈 파일이나 서명 목록이 없습니다.",
     "The token module's settings name no module file or no signed list."},
    {20269, "보안토큰 목록이나 모듈 파일을 읽을 수 없습니다.", "A security token list or module file cannot be read."},
    {20270, "연결된 보안토큰이 보안토큰 목록에 없습니다.", "No attached security token is in the list of tokens."},
    {20271, "보안토큰 목록의 서명이나 형식이 올바르지 않습니다.",
     "The signature or format of the security token list is not valid."},
    {20272, "보안토큰 작업에 실패했습니다.", "The security token operation failed."},
    {20273, "승인되지 않은 보안토큰입니다.", "The security token is not approved."},
    {20274, "암호를 허용된 횟수만큼 잘못 입력했습니다.", "The password was entered wrongly as many times as allowed."},
    {20275, "승인되지 않은 보안토큰 드라이버를 사용하지 않았습니다.",
     "The unapproved security token driver was not used."},
    {20369, "보안토큰 드라이버가 이미 최신 버전입니다.", "The security token driver is already current."},
    {20387, "IC카드에 새 인증서를 쓰지 못했고, 이전 인증서와 개인키도 되돌려 놓지 못했습니다.",
     "The new certificate could not be written to the IC card, and the earlier certificate and key could not be put back."},
    {20276, "보안토큰 키를 만들 수 없습니다.", "The security token cannot make the key."},
    {20277, "보안토큰 키를 지울 수 없습니다.", "The security token cannot delete the key."},
    {20278, "클라우드 서명에 연결할 수 없습니다.", "Cloud signing cannot be reached."},
    {20279, "클라우드 서명 응답이 올바르지 않습니다.", "The cloud signing answer is not valid."},
    {20280, "보안토큰 난수를 읽을 수 없습니다.", "The security token random value cannot be read."},
    {20281, "보안토큰 정보를 읽을 수 없습니다.", "The security token information cannot be read."},
    {20282, "보안토큰이 응답하지 않습니다.", "The security token does not answer."},
    {20287, "보안토큰이 없습니다.", "No security token is present."},
    {20295, "선택할 수 있는 저장매체가 없습니다.", "No storage medium can be chosen."},
    {20346, "PIN이 잠겼습니다.", "The PIN is locked."},
    {20350, "법원 IC카드 암호가 올바르지 않습니다.", "The court IC card password is wrong."},
    {20351, "법원 IC카드 암호를 바꾸지 못했습니다.", "The court IC card password could not be changed."},
    {20347, "사용할 수 없는 인증서입니다.", "This certificate cannot be used here."},
    {20361, "이 페이지에서 받지 않는 인증서입니다.", "This page does not accept the chosen certificate."},
    {20364, "모듈 파일이 없습니다.", "The module file is missing."},
    {20365, "설정을 읽을 수 없습니다.", "The settings cannot be read."},
    // The certificate lists and their balloons.
    {1143, "최상위 인증기관", "Root CA"},
    {1221, "구분", "Kind"},
    {1222, "사용자", "User"},
    {1223, "만료일", "Valid to"},
    {1224, "발급자", "Issued by"},
    {1239, "서명됨", "Signed"},
    {1300, "크기", "Size"},
    {1303, "서명 시각", "Signed at"},
    {1428, "파일명", "File name"},
    {1429, "시각", "Time"},
    {1430, "서명", "Signature"},
    {10253, "유효", "Valid"},
    {10254, "만료", "Expired"},
    {10255, "만료 예정", "Expiring"},
    {10055, "인증서 알림", "Certificate notice"},
    {10056, "인증서의 만료일이 30일 이내로 남았습니다. 갱신하십시오.", "The certificate expires within 30 days. Renew it."},
    {10057, "Caps Lock이 켜져 있습니다", "Caps Lock is on"},
    {10058, "Caps Lock이 켜져 있으면 암호가 잘못 입력될 수 있습니다. 암호는 대소문자를 구분합니다.",
     "With Caps Lock on the password may be typed wrongly. Passwords are case-sensitive."},
    {10169, "이 인증서는 %s에 만료됩니다.", "This certificate expires on %s."},
    {449, "Caps Lock이 켜져 있습니다", "Caps Lock is on"},
    {450, "Caps Lock이 켜져 있으면 법원 인증서 암호가 잘못 입력될 수 있습니다.",
     "With Caps Lock on the court certificate password may be typed wrongly."},
    {10158, "인증서를 보여 주고 있습니다.", "Showing the certificate."},
    {20019, "인증서를 선택하십시오.", "Select a certificate."},
    // The private-CA store on removable drives.
    {20355, "%s 드라이브에 같은 인증서가 있습니다. 바꾸시겠습니까?", "Drive %s holds the same certificate. Replace it?"},
    {430, "토큰 PIN", "Token PIN"},
    {1198, "인증서 암호 변경", "Change the certificate password"},
    {1200, "보안토큰 PIN 변경", "Change the token PIN"},
    {1201, "현재 PIN :", "Current PIN :"},
    {1202, "새 PIN :", "New PIN :"},
    {1203, "새 PIN 확인 :", "New PIN again :"},
    {1204, "법원 인증서 암호 변경", "Change the court certificate password"},
    {1205, "현재 암호 :", "Current password :"},
    {1206, "새 암호 :", "New password :"},
    {1207, "새 암호 확인 :", "New password again :"},
    {1208, "법원 IC카드 인증서의 현재 암호와 새 암호를 입력하십시오.", "Enter the current and the new password of the court card certificate."},
    {1232, "암호 확인 :", "Password again :"},
    {1236, "파일 암호", "File password"},
    {1298, "인증서 암호 설정", "Certificate password"},
    {1317, "법원 인증서 암호 설정", "Court certificate password"},
    {1318, "새 암호 확인", "New password again"},
    {1350, "가상 스마트카드", "Virtual smart card"},
    {1351, "아이디 :", "ID :"},
    {1352, "암호 :", "Password :"},
    {1426, "암호 입력", "Password"},
    {10051, "현재 암호와 새 암호를 입력하십시오. 새 암호는 영문자와 숫자를 섞어 8자 이상입니다.", "Enter the current and the new password. The new password has at least 8 characters, letters and digits mixed."},
    {10061, "보안토큰의 현재 PIN과 새 PIN을 입력하십시오.", "Enter the current and the new PIN of the token."},
    {10062, "암호를 입력하십시오.", "Enter the password."},
    {10063, "같은 문자나 연속된 문자를 이어 쓸 수 없습니다.", "The password may not hold a run of equal or consecutive characters."},
    {10064, "두 암호가 일치하지 않습니다.", "The two passwords differ."},
    {10065, "PIN을 입력하십시오.", "Enter the PIN."},
    {10066, "PIN은 8자에서 56자입니다.", "The PIN has 8 to 56 characters."},
    {10067, "암호는 8자에서 56자입니다.", "The password has 8 to 56 characters."},
    {10068, "PIN에는 영문자와 숫자가 모두 있어야 합니다.", "The PIN needs a letter and a digit."},
    {10069, "PIN에 같은 문자나 연속된 문자를 이어 쓸 수 없습니다.", "The PIN may not hold a run of equal or consecutive characters."},
    {10070, "암호에는 영문자와 숫자가 모두 있어야 합니다.", "The password needs a letter and a digit."},
    {10071, "두 PIN이 일치하지 않습니다.", "The two PINs differ."},
    {10095, "새 인증서의 암호를 두 번 입력하십시오. 영문자와 숫자를 섞어 8자 이상입니다.", "Enter the new certificate's password twice: at least 8 characters, letters and digits mixed."},
    {10096, "새 인증서의 암호를 두 번 입력하십시오. 10자 이상으로, 같은 문자나 연속된 문자를 이어 쓸 수 없습니다.", "Enter the new certificate's password twice: at least 10 characters, with no run of equal or consecutive characters."},
    {10097, "갱신한 인증서의 암호를 두 번 입력하십시오. 영문자와 숫자를 섞어 8자 이상입니다.", "Enter the renewed certificate's password twice: at least 8 characters, letters and digits mixed."},
    {10098, "갱신한 인증서의 암호를 두 번 입력하십시오. 10자 이상으로, 같은 문자나 연속된 문자를 이어 쓸 수 없습니다.", "Enter the renewed certificate's password twice: at least 10 characters, with no run of equal or consecutive characters."},
    {10099, "토큰의 새 PIN을 두 번 입력하십시오 (4자에서 8자).", "Enter the token's new PIN twice (4 to 8 characters)."},
    {10100, "보안토큰을 초기화합니다. 새 PIN을 두 번 입력하십시오.", "The token is initialised. Enter its new PIN twice."},
    {10101, "인증서의 암호를 두 번 입력하십시오. 영문자와 숫자를 섞어 8자 이상입니다.", "Enter the certificate's password twice: at least 8 characters, letters and digits mixed."},
    {10102, "인증서의 암호를 두 번 입력하십시오. 10자 이상으로, 같은 문자나 연속된 문자를 이어 쓸 수 없습니다.", "Enter the certificate's password twice: at least 10 characters, with no run of equal or consecutive characters."},
    {10103, "인증서를 보려면 인증서 암호를 입력하십시오.", "Enter the certificate password to view the certificate."},
    {10104, "설치할 인증서의 암호를 입력하십시오.", "Enter the password of the certificate to install."},
    {10105, "IC카드 PIN을 입력하십시오.", "Enter the IC card PIN."},
    {10106, "저장 토큰 암호를 입력하십시오.", "Enter the storage token password."},
    {10107, "개인키 암호를 입력하십시오.", "Enter the private key password."},
    {10108, "인증서 암호를 입력하십시오.", "Enter the certificate password."},
    {10110, "파일 암호를 입력하십시오.", "Enter the file password."},
    {10121, "가상 스마트카드의 아이디와 암호를 입력하십시오.", "Enter the ID and password of the virtual smart card."},
    {10122, "가상 스마트카드에 다시 로그인하십시오.", "Log in to the virtual smart card again."},
    {10162, "두 PIN이 일치하지 않습니다.", "The two PINs differ."},
    {10243, "암호에는 영문자와 숫자가 모두 있어야 합니다.", "The password needs a letter and a digit."},
    {10244, "암호는 8자 이상입니다.", "The password has at least 8 characters."},
    {10245, "암호는 10자 이상입니다.", "The password has at least 10 characters."},
    {10248, "법원 인증서의 새 암호를 두 번 입력하십시오.", "Enter the new password of the court certificate twice."},
    {10249, "갱신한 법원 인증서의 암호를 두 번 입력하십시오.", "Enter the password of the renewed court certificate twice."},
    {10250, "법원 인증서의 암호를 두 번 입력하십시오.", "Enter the court certificate's password twice."},
    {10269, "암호는 9자 이상입니다.", "The password has at least 9 characters."},
    {10270, "암호에는 영문자, 숫자, 특수문자가 모두 있어야 합니다.", "The password needs a letter, a digit and a punctuation character."},
    {10271, "새 인증서의 암호를 두 번 입력하십시오. 영문자, 숫자, 특수문자를 섞어 9자 이상입니다.", "Enter the new certificate's password twice: at least 9 characters with a letter, a digit and a punctuation character."},
    {10272, "갱신한 인증서의 암호를 두 번 입력하십시오. 영문자, 숫자, 특수문자를 섞어 9자 이상입니다.", "Enter the renewed certificate's password twice: at least 9 characters with a letter, a digit and a punctuation character."},
    {10273, "인증서의 암호를 두 번 입력하십시오. 영문자, 숫자, 특수문자를 섞어 9자 이상입니다.", "Enter the certificate's password twice: at least 9 characters with a letter, a digit and a punctuation character."},
    {10274, "현재 암호와 새 암호를 입력하십시오. 새 암호는 영문자, 숫자, 특수문자를 섞어 9자 이상입니다.", "Enter the current and the new password. The new one has at least 9 characters with a letter, a digit and a punctuation character."},
    {20362, "화상 키보드를 시작하지 못했습니다.", "The on-screen keyboard could not be started."},

    // Saving a signed or enveloped file's content over that file.
    {20357, "원본 파일과 같은 이름으로 저장할 수 없습니다. 다른 이름을 선택하십시오.",
     "The content cannot be saved over the file it comes from. Choose another name."},
};

#include "location_texts.h"
#include "export_texts.h"
#include "import_texts.h"
#include "periphery_texts.h"
#include "web_security_texts.h"
#include "selection_texts.h"
#include "identify_texts.h"
#include "issued_texts.h"
#include "cert_request_texts.h"
#include "revoke_texts.h"

// Every table of rows, one list, so that a new table cannot be left out of the
// uniqueness check or the lookup.
template <typename F>
constexpr void ForEachTable(F&& f) {
  // A span carries the table's length along with its address, so one callback type serves tables
  // of any size. kRows comes first, which matters only if an id were repeated: emplace in Table()
  // keeps the first row it meets. While the ids are unique, the order of these calls changes no
  // result.
  f(std::span<const Row>(kRows));
  f(std::span<const Row>(kWebSecurityRows));
  f(std::span<const Row>(kLocationRows));
  f(std::span<const Row>(kExportRows));
  f(std::span<const Row>(kImportRows));
  f(std::span<const Row>(kPeripheryRows));
  f(std::span<const Row>(kSelectionRows));
  f(std::span<const Row>(kIdentifyRows));
  // Uniqueness concerns ids and not wording. Row 10192 here has the same Korean and English text
  // as 20125 in kIdentifyRows and 10108 in kRows, yet each is looked up separately, so editing one
  // leaves the other two as they were.
  f(std::span<const Row>(kIssuedRows));
  f(std::span<const Row>(kCertRequestRows));
  // A further table needs its own call in this list as well as its include above. Without the call
  // its rows would compile but be neither counted, checked nor found, and a lookup of its ids
  // would return 0.
  f(std::span<const Row>(kRevokeRows));
}

// One id, one text: the tables are written by several hands, and a second row
// for an id would otherwise be dropped silently by whichever table came later.
constexpr size_t RowCount() {
  // The count is taken from the tables themselves, so adding or removing a row needs no number
  // changed by hand.
  size_t n = 0;
  // Adds table lengths without reading a row. kIdentifyRows adds 18 and kIssuedRows 13, for
  // instance, so those two together raise n by 31. The lambda captures n by reference; a copy
  // would lose the sum between tables.
  ForEachTable([&](std::span<const Row> rows) { n += rows.size(); });
  return n;
}

// Gathers the ids of all listed tables into one array, sorts it and looks for equal neighbours.
// Joining the tables first is what catches an id shared by two tables as well as one repeated
// within a table. It runs during compilation, so everything it calls must be usable in a constant
// expression, the standard algorithms included.
constexpr bool IdsAreUnique() {
  // An array size has to be a compile-time constant, which is why RowCount and ForEachTable are
  // constexpr. The braces set each slot to zero first; the loop below then overwrites every slot,
  // because it walks the same list that produced the size.
  std::array<UINT, RowCount()> ids{};
  // The next free slot, kept outside the lambda so that it runs on from one table to the next.
  // Restarting it for each table would overwrite the ids gathered before and hide repeats between
  // tables.
  size_t n = 0;
  ForEachTable([&](std::span<const Row> rows) {
    // No bounds test is needed: RowCount added up these same spans, so n ends exactly at the
    // array's size. A table passed to only one of the two walks would break that match, which is a
    // reason to keep both on ForEachTable.
    for (const Row& r : rows) ids[n++] = r.id;
  });
  // adjacent_find compares only neighbours, so equal ids must be brought side by side first. The
  // tables do not arrive in order: kRows alone goes from 20365 back to 1143.
  std::sort(ids.begin(), ids.end());
  // adjacent_find returns the end when no two neighbours are equal. With ids 1148, 449, 1148 the
  // sort gives 449, 1148, 1148; the search stops at the first 1148, which is not the end, and the
  // result is false.
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}
// A repeated id stops the build, so the check costs nothing at run time. It stands outside the
// language switch below and therefore applies to the Korean and the English build alike. The
// message does not say which id is repeated; searching the tables for the number of the row just
// added is the quickest way to find it.
static_assert(IdsAreUnique(), "a text id appears in more than one row");

#ifdef NIMBRA_LANG_KR
// Converts one text and returns its code page 949 bytes, or an empty string if the converter
// cannot be opened or the text cannot be converted. An empty input also gives an empty result, so
// the caller cannot tell the cases apart; NimbraLang_LoadString treats all of them as a missing
// text. The argument must be a terminated string, not null.
std::string ToCp949(const char* utf8) {
  // iconv_open takes the target encoding first and the source second. Swapping the two would read
  // the UTF-8 literals as code page 949.
  iconv_t cd = iconv_open("CP949", "UTF-8");
  // iconv_open reports failure with the value -1 cast to its handle type, not with a null pointer,
  // so a plain null test would miss it. Nothing has been opened at this point, so there is nothing
  // to close.
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // The input is copied because iconv takes a pointer to non-const char. The output cannot run
  // short: a code page 949 character takes at most two bytes, and each comes from at least one
  // UTF-8 byte. The text of id 1100 has two syllables of three bytes each, so in holds 6 bytes and
  // out gets 6 * 2 + 4 = 16, of which 4 are used.
  std::string in(utf8), out(in.size() * 2 + 4, '\0');
  // iconv moves src and dst forward and lowers left and room as it works. These are therefore
  // separate variables, and the two strings keep their own start and size.
  char* src = in.data();
  char* dst = out.data();
  // left counts the text without its terminator, so no zero byte is converted into the result;
  // std::string supplies one by itself. room begins as the whole output buffer and afterwards
  // tells how much of it stayed unused.
  size_t left = in.size(), room = out.size();
  // One call handles the whole text, since both the input and a large enough output are at hand.
  // Code page 949 has no shift state, so no closing call with a null input is needed to flush
  // anything.
  size_t rc = iconv(cd, &src, &left, &dst, &room);
  // Closing comes before the result is tested, so that a failed conversion releases the descriptor
  // too. rc already holds what the test needs.
  iconv_close(cd);
  // iconv returns -1 when it meets a malformed sequence or a character the target lacks. By then
  // part of the text may be in out; returning an empty string drops that part, so no text is shown
  // cut off in the middle. Any other return value counts as success.
  if (rc == static_cast<size_t>(-1)) return {};
  // Cuts the buffer down to the bytes written, its size less the room left. For the 16-byte buffer
  // above, 12 bytes remain unused, so the string becomes 4 bytes long. Without this the string
  // would carry trailing zero bytes, and its size would no longer be the text's length.
  out.resize(out.size() - room);
  return out;
}

// The Korean build's map. It pays for all conversions in the first lookup, with one converter
// opened and closed per row, and later lookups only search. The reference stays valid until the
// statics are destroyed at program exit, so it must not be used by code that runs after that.
const std::map<UINT, std::string>& Table() {
  // The language runs this initialiser once, even if several threads make the first call together;
  // the others wait until it is done. The map is const from then on, so threads can search it at
  // the same time without a lock. If the initialiser throws, for example for lack of memory, the
  // next call starts it again.
  static const std::map<UINT, std::string> t = [] {
    std::map<UINT, std::string> m;
    ForEachTable([&](std::span<const Row> rows) {
      // A row whose conversion fails is still entered, with an empty text, and does not stop the
      // rows after it. emplace leaves an existing entry alone, unlike assignment through the index
      // operator, which would let a later row replace an earlier one.
      for (const Row& r : rows) m.emplace(r.id, ToCp949(r.ko));
    });
    return m;
  }();
  return t;
}
#else
// The English build's map, with the same signature as the Korean one, so that
// NimbraLang_LoadString needs no language switch of its own. Exactly one of the two definitions is
// compiled, and the language cannot be changed while the program runs.
const std::map<UINT, std::string>& Table() {
  // Built on first use under the same once-only rule as any function-local static, so no start-up
  // call is needed and a program that never asks for a text does not fill the map.
  static const std::map<UINT, std::string> t = [] {
    std::map<UINT, std::string> m;
    ForEachTable([&](std::span<const Row> rows) {
      // The map's string is constructed straight from the literal, so en must not be null. The
      // bytes go in unchanged, and ToCp949 and iconv play no part in this build.
      for (const Row& r : rows) m.emplace(r.id, r.en);
    });
    return m;
  }();
  return t;
}
#endif

}  // namespace

// Copies the text of id into out and returns its length in bytes, without the terminator. size is
// the capacity of out in bytes and has to leave room for that terminator. A return of 0 means that
// no text was delivered. Lengths depend on the language: id 1100 gives 4 in the Korean build, two
// bytes for each of two syllables, and 6 for "Notice" in the English one. Placeholders come back
// as written, for the caller to fill.
PLAT_API int NimbraLang_LoadString(UINT id, char* out, int size) {
  // Has to come before any write. With no buffer, or with no room for even a terminator, the
  // function leaves out untouched, so a caller passing a size of 0 must not read the buffer
  // afterwards. The test for a negative size also protects the cast to size_t below, which would
  // turn -1 into a huge length.
  if (!out || size <= 0) return 0;
  // The first call from anywhere builds the whole map here, so it takes longer than the ones after
  // it. find is used because the map is const and an unknown id must not add an entry.
  auto it = Table().find(id);
  // The end test must stand first, as the iterator may be read only if the id was found. An entry
  // can be empty when its conversion failed; it is answered like an unknown id, so the caller has
  // one case to handle.
  if (it == Table().end() || it->second.empty()) {
    // Leaves a valid empty string, so a caller that ignores the return value does not show
    // whatever the buffer held before. size is at least 1 here, so there is room for the byte.
    out[0] = 0;
    return 0;
  }
  // A reference avoids copying the text; it points into the map, which outlives this call.
  const std::string& s = it->second;
  // The span gives FillField the buffer together with its limit. The strlen below depends on this
  // call leaving a terminator within size bytes, so a replacement for it must keep to that.
  plat::FillField(std::span(out, static_cast<size_t>(size)), s);
  // Measures what is in the buffer and not the stored text, so the result matches what the caller
  // can read even where the two differ. A terminated text in out is shorter than size, which is
  // itself an int, so the cast loses nothing.
  return static_cast<int>(std::strlen(out));
}
