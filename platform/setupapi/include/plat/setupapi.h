/* The device enumeration of SetupAPI: the present USB devices, their enumerator
 * name and hardware ids. Devices come from /sys/bus/usb/devices, or from
 * <machine root>/sys/bus/usb/devices when that folder exists (a fixture of the
 * same layout: one folder per device with idVendor, idProduct, bcdDevice and,
 * for root hubs, version). Interfaces (no idVendor) are not devices. */
#pragma once
#include <plat/base.h>
#include <plat/com.h>

typedef HANDLE HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_ENUMERATOR_NAME 0x00000016

PLAT_BEGIN
/* Every present USB device (classGuid NULL with DIGCF_ALLCLASSES, or enumerator
 * "USB"); INVALID_HANDLE_VALUE on failure. */
PLAT_API HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
/* FALSE with ERROR_NO_MORE_ITEMS past the last device. */
PLAT_API BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
/* SPDRP_HARDWAREID (REG_MULTI_SZ, "USB\VID_xxxx&PID_yyyy&REV_zzzz" first; root
 * hubs "USB\ROOT_HUB[20|30]&VIDxxxx&PIDyyyy&REVzzzz"), SPDRP_ENUMERATOR_NAME
 * ("USB") and SPDRP_DEVICEDESC (the product text, else "USB Device"). */
PLAT_API BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, LPDWORD regType,
                                                LPBYTE buffer, DWORD size, LPDWORD required);
PLAT_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
PLAT_END
