// The sign-and-verify dialog reads the utility library's file entries by
// position: the field order and widths hold in a 32-bit build.
#include <NimbraUtil_QM.h>

#include <cstddef>

static_assert(sizeof(void*) == 4, "compiled as a 32-bit build");
static_assert(offsetof(SignedFileEntry, path) == 0);
static_assert(offsetof(SignedFileEntry, outputPath) == 260);
static_assert(offsetof(SignedFileEntry, displayName) == 520);
static_assert(offsetof(SignedFileEntry, size) == 776);
static_assert(offsetof(SignedFileEntry, time) == 780);
static_assert(offsetof(SignedFileEntry, cms) == 788);
static_assert(offsetof(SignedFileEntry, verified) == 796);
static_assert(offsetof(SignedFileEntry, signers) == 800);
static_assert(sizeof(KTO_CMS_SIGNER_INFO) == 1052);
static_assert(offsetof(SignedFileEntry, signerCount) == 1852);
static_assert(offsetof(SignedFileEntry, errCode) == 1856);
static_assert(offsetof(SignedFileEntry, errText) == 1860);
static_assert(sizeof(SignedFileEntry) == 2884);
