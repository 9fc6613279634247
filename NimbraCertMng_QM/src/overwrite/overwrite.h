// Secure overwrite of a store file before it is deleted.
#pragma once
#include <plat/base.h>

#include <functional>

namespace certmng {

// One pass: the whole file's length written with fill (0: pseudo-random bytes)
// and flushed to the disk. 0, or -1 when the file cannot be opened for
// writing, or the write falls short or cannot be flushed.
int qvCertMng_FillFile(int fill, const char* path);
int qvCertMng_FillFileW(int fill, const WCHAR* path);
// Tests watch each finished pass (its fill byte) through this.
void SetPassObserver(std::function<void(int fill)> observer);

}  // namespace certmng
