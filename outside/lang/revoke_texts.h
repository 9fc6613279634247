// The texts of revoking and recovering certificates: the wait texts by CA
// type and the elevation failure. Included by strings.cpp beside its own rows.
#pragma once

// Holds the wait messages shown while a certificate is revoked or recovered, plus one failure text
// and one question about replacing a stored key-management pair. Several ids carry the same
// sentence, such as 10220, 10221 and 10222; that is allowed, because only ids must differ, but a
// change of wording has to be made in each row. Row 10259 keeps its %s through the lookup, so the
// name must be filled in afterwards.
constexpr Row kRevokeRows[] = {
    {10206, "인증서를 복구하고 있습니다. 잠시 기다려 주십시오.", "The certificate is being recovered. Please wait."},
    {10215, "공인인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.", "The certificate is being revoked. Please wait."},
    {10216, "사설 인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.", "The private certificate is being revoked. Please wait."},
    {10217, "법원 인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.", "The court certificate is being revoked. Please wait."},
    {10218, "행정 인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.",
     "The government certificate is being revoked. Please wait."},
    {10219, "인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.", "The certificate is being revoked. Please wait."},
    {10220, "공인인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.", "The certificate is being revoked. Please wait."},
    {10221, "공인인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.", "The certificate is being revoked. Please wait."},
    {10222, "공인인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.", "The certificate is being revoked. Please wait."},
    {10259, "%s 인증서를 폐지하고 있습니다. 잠시 기다려 주십시오.", "The %s certificate is being revoked. Please wait."},
    {20360, "관리자 권한으로 실행할 수 없어 인증서를 복구할 수 없습니다.",
     "The certificate cannot be recovered: the elevated process cannot be started."},
    {20388, "이 인증서의 키분배용 인증서와 개인키가 이미 있습니다. 복구한 것으로 바꾸시겠습니까?",
     "A key-management certificate and key are already stored for this certificate. Replace them with the recovered "
     "ones?"},
};
