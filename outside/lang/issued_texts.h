// The texts of storing, installing and deleting issued certificates and of the
// banner and CA-certificate downloads. Included by strings.cpp beside its own
// rows; an id another table holds keeps that table's text.
#pragma once

constexpr Row kIssuedRows[] = {
    {10190, "다음 인증서를 삭제하시겠습니까?", "Do you want to delete the following certificate?"},
    {10191, "인증서 요청을 만들고 있습니다. 잠시 기다려 주십시오.", "The certificate request is being made. Please wait."},
    {10192, "인증서 암호를 입력하십시오.", "Enter the certificate password."},
    {10202, "인증서를 하드디스크에도 저장하시겠습니까?", "Do you also want to store the certificate on the hard disk?"},
    {10223, "배너를 내려받고 있습니다.", "The banner is being downloaded."},
    {10224, "인증기관 인증서를 내려받고 있습니다.", "The certification authority's certificate is being downloaded."},
    {10227, "인증서를 다른 저장매체에도 복사하시겠습니까?", "Do you want to copy the certificate to another medium as well?"},
    {20289, "이동식 디스크에 저장하지 못했습니다. 인증서를 하드디스크에 저장합니다.",
     "The certificate could not be stored on the removable disk. It is stored on the hard disk."},
    {20292, "휴대폰에 저장하지 못했습니다.", "The certificate could not be stored on the mobile phone."},
    {20293, "보안토큰에 저장하지 못했습니다. 인증서를 하드디스크에 저장합니다.",
     "The certificate could not be stored on the security token. It is stored on the hard disk."},
    {20296, "배너 파일이 너무 큽니다.", "The banner file is too large."},
    {20343, "인증서를 다른 저장매체에 복사하지 못했습니다.", "The certificate could not be copied to the other medium."},
    {20345, "법원 IC카드에 저장하지 못했습니다.", "The certificate could not be stored on the court IC card."},
};
