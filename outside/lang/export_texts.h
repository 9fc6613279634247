// The texts of the certificate export wizard. Included by strings.cpp beside
// its own rows; an id that strings.cpp holds keeps its text.
#pragma once

// Supplies the export wizard's titles, labels, prompts and outcome messages as constant rows, each
// a numeric id with its Korean and then its English text. Row is not declared here and nothing is
// included for it, so the including file must declare it first. The ids rise without duplicates; a
// new row should keep that and avoid ids in strings.cpp, whose text would be used instead.
constexpr Row kExportRows[] = {
    {1215, "인증서 내보내기", "Certificate export"},
    {1327, "파일 이름", "File name"},
    {1328, "내보낼 인증서", "Certificates to export"},
    {1329, "찾아보기...", "Browse..."},
    {1330, "서명용 인증서", "Signing certificate"},
    {1331, "암호화용 인증서", "Encryption certificate"},
    {10072, "서명용 인증서는 항상 내보냅니다.", "The signing certificate is always exported."},
    {10073, "이 파일이 이미 있습니다. 바꾸시겠습니까?", "This file already exists. Replace it?"},
    {10074, "파일을 저장할 폴더가 없습니다.", "The folder of the file does not exist."},
    {10075, "파일 이름을 입력하십시오.", "Enter a file name."},
    {10076, "인증서를 내보내지 못했습니다.", "The certificate could not be exported."},
    {10077, "인증서를 내보냈습니다.", "The certificate has been exported."},
    {10142, "인증서 내보내기 마법사입니다.", "This wizard exports your certificate to a file."},
    {10143, "인증서와 개인키를 암호로 보호된 파일에 저장합니다.", "The certificate and its private key are saved in a password-protected file."},
    {10144, "계속하려면 다음을 누르십시오.", "Click Next to continue."},
    {10145, "파일을 보호할 새 암호를 입력하십시오.", "Enter a new password that protects the file."},
    {10146, "저장할 파일과 인증서를 선택하십시오.", "Choose the file and the certificates to save."},
    {10147, "마침을 누르면 인증서를 내보냅니다.", "Click Finish to export the certificate."},
};
