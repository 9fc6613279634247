/* Hardware queries: disk identity through DeviceIoControl on "\\.\PhysicalDriveN"
 * and "\\.\ScsiN:", the IP helper's adapter list and NetBIOS adapter status.
 * The answers come from the machine's [hardware] section when it has one (a
 * fixture: diskN.map, diskN.ata, diskN.scsi, diskN.descriptor, diskN.open,
 * adapterN.mac/ip/gateway/type/name/addrlen, netbios.mac), else from the host
 * (sysfs disk serials; getifaddrs and /proc/net/route). The callers' rules over
 * the blocks stay theirs. */
#pragma once
#include <plat/base.h>

#define SMART_GET_VERSION 0x00074080
#define SMART_RCV_DRIVE_DATA 0x0007C088
#define IOCTL_SCSI_MINIPORT 0x0004D008
#define IOCTL_SCSI_MINIPORT_IDENTIFY 0x001B0501
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400
#define ID_CMD 0xEC
#define ATAPI_ID_CMD 0xA1

/* A device by its Windows name, as CreateFileA opens it; INVALID_HANDLE_VALUE
 * when the machine has no such device. CloseHandle releases it. */
PLAT_API HANDLE PlatOpenDevice(LPCSTR name, DWORD access, DWORD share);
PLAT_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                              LPDWORD returned, LPVOID overlapped);

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MIB_IF_TYPE_ETHERNET 6
#define MIB_IF_TYPE_LOOPBACK 24
#define ERROR_BUFFER_OVERFLOW 111L
#ifndef ERROR_NO_DATA
#define ERROR_NO_DATA 232L
#endif
typedef struct _IP_ADDR_STRING {
  struct _IP_ADDR_STRING* Next;
  char IpAddress[16];
  char IpMask[16];
  DWORD Context;
} IP_ADDR_STRING, *PIP_ADDR_STRING;
typedef struct _IP_ADAPTER_INFO {
  struct _IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  long long LeaseObtained;
  long long LeaseExpires;
} IP_ADAPTER_INFO, *PIP_ADAPTER_INFO;
/* ERROR_SUCCESS with the adapters linked in info; ERROR_BUFFER_OVERFLOW with
 * the size needed in *size; ERROR_NO_DATA without adapters. */
PLAT_API DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);

#define NCBNAMSZ 16
#define NCBENUM 0x37
#define NCBRESET 0x32
#define NCBASTAT 0x33
#define NRC_GOODRET 0x00
#define NRC_BRIDGE 0x23
typedef struct _NCB {
  UCHAR ncb_command;
  UCHAR ncb_retcode;
  UCHAR ncb_lsn;
  UCHAR ncb_num;
  UCHAR* ncb_buffer;
  WORD ncb_length;
  UCHAR ncb_callname[NCBNAMSZ];
  UCHAR ncb_name[NCBNAMSZ];
  UCHAR ncb_rto;
  UCHAR ncb_sto;
  void* ncb_post;
  UCHAR ncb_lana_num;
  UCHAR ncb_cmd_cplt;
  UCHAR ncb_reserve[10];
  HANDLE ncb_event;
} NCB, *PNCB;
/* NCBENUM, NCBRESET and NCBASTAT (the adapter address in the first six bytes
 * of the buffer) on LANA 0; NRC_BRIDGE where the machine has no NetBIOS. */
PLAT_API UCHAR Netbios(PNCB ncb);
