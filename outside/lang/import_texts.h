// The texts of the certificate import wizard. Included by strings.cpp beside
// its own rows; an id that strings.cpp holds keeps its text.
#pragma once

// Supplies the wording of a wizard that brings a certificate and private key in from files. The
// rows follow its course: a choice between a PKCS#12 or key-pair file and DER files, then file
// name and password or a list of item and path, then Finish. The DER list names four items, a
// certificate and a private key each for signing and encryption. The table needs Row declared
// before it is included, and its rows reach the lookup through ForEachTable. An id used here must
// stay unused in the other tables listed there.
constexpr Row kImportRows[] = {
    {1165, "인증서 가져오기", "Certificate import"},
    {1217, "폴더 확인", "Folder check"},
    {1335, "PKCS#12 파일 또는 키쌍 파일", "PKCS#12 file or key-pair file"},
    {1336, "DER 파일", "DER files"},
    {1337, "기본 파일 이름", "Default file names"},
    {1363, "항목", "Item"},
    {1364, "파일 경로", "File path"},
    {1365, "서명용 인증서", "Signing certificate"},
    {1366, "서명용 개인키", "Signing private key"},
    {1367, "암호화용 인증서", "Encryption certificate"},
    {1368, "암호화용 개인키", "Encryption private key"},
    {10078, "가져올 인증서를 하나 이상 선택하십시오.", "Choose at least one certificate to import."},
    {10079, "파일을 선택하십시오.", "Choose a file."},
    {10080, "서명용 인증서와 암호화용 인증서의 사용자가 다릅니다.",
     "The signing and the encryption certificate belong to different subjects."},
    {10082, "DER 파일이 있는 폴더를 선택하십시오.", "Choose the folder that holds the DER files."},
    {10083, "선택하지 않은 인증서의 파일입니다.", "That file belongs to a certificate you did not choose."},
    {10084, "인증서를 가져왔습니다.", "The certificate has been imported."},
    {10149, "인증서 가져오기 마법사입니다.", "This wizard imports a certificate from a file."},
    {10150, "인증서와 개인키를 파일에서 읽어 선택한 저장매체에 저장합니다.",
     "The certificate and its private key are read from a file and stored on the chosen medium."},
    {10151, "가져올 파일의 형식을 선택하십시오.", "Choose the format of the file to import."},
    {10152, "파일 이름", "File name"},
    {10153, "파일 암호", "File password"},
    {10154, "인증서와 개인키 파일을 지정하십시오.", "Name the certificate and private key files."},
    {10155, "마침을 누르면 인증서를 가져옵니다.", "Click Finish to import the certificate."},
    {10159, "이 저장매체로는 가져올 수 없습니다.", "The certificate cannot be imported to this medium."},
    {10256, "계속하려면 다음을 누르십시오.", "Click Next to continue."},
};
