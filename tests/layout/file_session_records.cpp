// The file jobs' session record keeps its 33 words in a 32-bit build: the
// page's control and the dialogs library reach its fields by position.
#include <NimbraUtil_QM.h>

#include <cstddef>

static_assert(sizeof(void*) == 4, "compiled as a 32-bit build");
static_assert(sizeof(FileSessionInfo) == 132);
#define AT(field, word) static_assert(offsetof(FileSessionInfo, field) == 4 * ((word) - 1), #field)
AT(hwndOwner, 1);
AT(langID, 2);
AT(xaddr, 3);
AT(bannerPath, 4);
AT(caList, 5);
AT(subjectDN, 6);
AT(issuerDN, 7);
AT(userMessage, 8);
AT(outCapacity, 9);
AT(serialList, 10);
AT(matchMode, 11);
AT(pinRetryLimit, 12);
AT(pwdRetryLimit, 13);
AT(storePath, 14);
AT(certLocation, 15);
AT(inputPath, 16);
AT(saveDir, 17);
AT(signOption, 18);
AT(verifyOption, 19);
AT(envOption, 20);
AT(deEnvOption, 21);
AT(password, 22);
AT(vkeyOption, 23);
AT(pkcs11Ctx, 24);
AT(secOption, 25);
AT(signTimes, 26);
AT(signCspProv, 27);
AT(signCspKey, 28);
AT(kmCspProv, 29);
AT(kmCspKey, 30);
AT(cachedCert, 31);
AT(cachedKey, 32);
AT(keyRandom, 33);
static_assert(sizeof(FileSecOption) == 12);
