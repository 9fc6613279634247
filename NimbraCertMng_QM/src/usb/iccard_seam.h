// The one call the USB-token front-ends make into the IC card library: the
// hardware token's serial. Bound by name until the library is linked here.
#pragma once

namespace certmng::usb {

// ZRSC_ReadSerialFromTarvokHSM on the caller's 17-byte buffer; -1 when the IC
// card library or its export is missing.
int ReadSerialFromTarvokHSM(char** serial);

}  // namespace certmng::usb
