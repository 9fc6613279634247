// The files the certificate dialogs import (PKCS #12 and key-pair files,
// DER certificates and keys): read through the bounded reader, so the file's
// size never decides how much is held.
#pragma once
#include <tarvok/bin.h>

#include <cstddef>

namespace nimui {

// The largest import file read: far more than any certificate, key or
// PKCS #12 file of a user's pair, as for the token-check files.
constexpr size_t kImportFileMax = size_t(1) << 20;

// The file whole into out: 0, or the toolkit's file code (KTO_ERR_IO_TOO_LARGE
// once more than kImportFileMax bytes are there, KTO_ERR_IO_NOT_FOUND,
// KTO_ERR_IO_EOF for an empty file, KTO_ERR_IO_READ). The block read through
// is wiped: the file may hold a key.
int ReadImportFile(KTO_BIN* out, const char* path);
// True when the file holds more than kImportFileMax bytes (read no further).
bool ImportFileTooLarge(const char* path);

}  // namespace nimui
