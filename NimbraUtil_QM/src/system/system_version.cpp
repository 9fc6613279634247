// The Windows version as a code and as a description.
#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/system.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sysinfo.h"

namespace util {
namespace {

// Turns the Windows version record into a numeric code with a long description, or into a short
// description alone. Both text builders start from ReadVersion, choose a name by platform and
// version number, then add the edition from the product type and suite bits. When the system fills
// only the older, shorter record, the edition comes from the ProductType registry value instead.
// The exported functions wrap these builders and hand the text to the caller. The registry readers
// here also serve other files through sysinfo.h.
constexpr BYTE kWorkstation = 1;

// extended tells whether the product type and suite mask were filled in. When it is false they are
// 0 and say nothing about the edition.
struct Version {
  OSVERSIONINFOEXA v{};
  bool extended = false;
};

std::optional<Version> ReadVersion() {
  Version r;
  r.v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  // The size field tells GetVersionExA which record it is given. Systems that do not know the
  // longer one refuse it, so the call is repeated with the shorter size.
  if (GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&r.v))) {
    r.extended = true;
    return r;
  }
  // Clearing the record leaves the extended fields at 0 after the second call, which fills only
  // the shorter part.
  r.v = {};
  r.v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&r.v))) return std::nullopt;
  return r;
}

// The format must take a string and then an int, in that order. The result is cut to 255
// characters.
std::string Printf(const char* fmt, const char* s, int n) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, s, n);
  return buf;
}

// 0 is not a server: it is the value left when the system gave no product type.
bool IsServer(BYTE productType) { return productType != kWorkstation && productType != 0; }

// Shared by RegString and RegSecret. The value is read directly into the returned type, so a
// secret passes through no ordinary string here. A value longer than maxBytes makes the query fail
// and gives nullopt, not a cut text.
template <class Text>
std::optional<Text> RegText(HKEY root, const char* sub, const char* name, size_t maxBytes) {
  HKEY key = 0;
  if (RegOpenKeyExA(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  // The extra zero byte keeps the text terminated even when the stored value fills maxBytes
  // without a terminator, so strlen below stays inside the buffer.
  Text buf(maxBytes + 1, '\0');
  DWORD type = 0, size = DWORD(maxBytes);
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // size normally counts the stored terminator: "WINNT" is reported as 6 bytes, and the strlen
  // step brings the length to 5. Text after an earlier zero byte is dropped as well.
  buf.resize(std::min<size_t>(size, maxBytes));
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

std::optional<std::string> RegString(HKEY root, const char* sub, const char* name, size_t maxBytes) {
  return RegText<std::string>(root, sub, name, maxBytes);
}

std::optional<plat::SecureString> RegSecret(HKEY root, const char* sub, const char* name, size_t maxBytes) {
  return RegText<plat::SecureString>(root, sub, name, maxBytes);
}

bool RegKeyExists(HKEY root, const char* sub) {
  HKEY key = 0;
  // A key that exists but may not be opened for reading also gives false.
  if (RegOpenKeyExA(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

int SystemVersionText(std::string& text, bool& read) {
  read = false;
  auto ver = ReadVersion();
  if (!ver) return ZRQV_OS_UNKNOWN;
  read = true;
  const OSVERSIONINFOEXA& v = ver->v;
  int code = ZRQV_OS_UNKNOWN;
  const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
  const int build = int(v.dwBuildNumber & 0xFFFF);
  if (v.dwPlatformId == VER_PLATFORM_WIN32s) {
    text = "Microsoft Win32s";
    return ZRQV_OS_WIN32S;
  }
  if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
    if (major == 4 && minor == 0) {
      text = "Microsoft Windows 95 ";
      // On this platform the service-pack text holds a blank and then a letter, such as " B", so
      // the letter is at index 1.
      if (v.szCSDVersion[1] == 'B' || v.szCSDVersion[1] == 'C') text += "OSR2 ";
      code = ZRQV_OS_WIN95;
    } else if (major == 4 && minor == 10) {
      text = "Microsoft Windows 98 ";
      if (v.szCSDVersion[1] == 'A') text += "SE ";
      code = ZRQV_OS_WIN98;
    } else if (major == 4 && minor == 90) {
      text = "Microsoft Windows Millennium Edition";
      code = ZRQV_OS_WINME;
    }
    // The Windows 95 family ends here, without a build number. An unlisted version gives
    // ZRQV_OS_UNKNOWN and leaves text as it was passed, with read still true.
    return code;
  }
  if (v.dwPlatformId != VER_PLATFORM_WIN32_NT) return code;

  if (major <= 4) {
    text = "Microsoft Windows NT ";
    code = ZRQV_OS_NT4_WORKSTATION;
  } else if (major == 5 && minor == 0) {
    text = "Microsoft Windows 2000 ", code = ZRQV_OS_WIN2000;
  } else if (major == 5 && minor == 1) {
    text = "Microsoft Windows XP ", code = ZRQV_OS_WINXP;
  } else if (major == 5 && minor == 2) {
    text = "Microsoft Windows Server 2003 family, ", code = ZRQV_OS_WIN2003;
  } else if (major == 6 && minor == 0) {
    text = "Microsoft Windows Vista ", code = ZRQV_OS_VISTA;
  } else if (major == 6 && minor == 1) {
    text = "Microsoft Windows 7 ", code = ZRQV_OS_WIN7;
  }

  // The suffix depends on which record was filled. For example, 5.1 as a workstation with suite
  // bit 0x200 and "Service Pack 3" ends as "Microsoft Windows XP Home Edition Service Pack 3
  // (Build 2600)".
  if (ver->extended) {
    if (v.wProductType == kWorkstation) {
      if (major == 4) {
        text += "Workstation 4.0 ";
        code = ZRQV_OS_NT4_WORKSTATION;
      } else {
        text += (v.wSuiteMask & 0x200) ? "Home Edition " : "Professional ";
      }
    } else if (IsServer(v.wProductType)) {
      if (major == 5 && minor == 2) {
        // The order decides when several bits are set: 0x82 holds both 0x80 and 0x2 and is named
        // Datacenter. Web Edition needs the mask to be exactly 0x400; with another bit beside it,
        // the later branch applies.
        if (v.wSuiteMask & 0x80) text += "Datacenter Edition ";
        else if (v.wSuiteMask & 0x2) text += "Enterprise Edition ";
        else if (v.wSuiteMask == 0x400) text += "Web Edition ";
        else text += "Standard Edition ";
        text += Printf("%s (Build %d)", v.szCSDVersion, build);
        // Returns early to keep ZRQV_OS_WIN2003 and to avoid a second build suffix from the end of
        // the function.
        return code;
      }
      if (major == 5 && minor == 0) {
        if (v.wSuiteMask & 0x80) text += "Datacenter Server ";
        else if (v.wSuiteMask & 0x2) text += "Advanced Server ";
        else text += "Server ";
        text += Printf("%s (Build %d)", v.szCSDVersion, build);
        return code;
      }
      text += (v.wSuiteMask & 0x2) ? "Server 4.0, Enterprise Edition " : "Server 4.0 ";
      code = ZRQV_OS_NT_SERVER;
    }
  } else {
    auto type = RegString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", 80);
    if (!type) {
      // text already holds a product name here, so read is what tells GetSystemVersion not to copy
      // the half-built description.
      read = false;
      return ZRQV_OS_UNKNOWN;
    }
    // Server is the starting assumption, and only "WINNT" turns it into a workstation. An
    // unfamiliar product type keeps the server code and adds no edition word.
    code = ZRQV_OS_NT_SERVER;
    if (_stricmp(type->c_str(), "WINNT") == 0) {
      text += "Workstation ";
      code = ZRQV_OS_NT4_WORKSTATION;
    } else if (_stricmp(type->c_str(), "LANMANNT") == 0) {
      text += "Server ";
    } else if (_stricmp(type->c_str(), "SERVERNT") == 0) {
      text += "Advanced Server ";
    }
    char mm[32];
    std::snprintf(mm, sizeof mm, "%d.%d ", int(major), int(minor));
    text += mm;
  }

  // Service packs 6 and 6a report the same text, so the hotfix key tells them apart. The empty
  // string only fills the format's %s.
  if (major == 4 && _stricmp(v.szCSDVersion, "Service Pack 6") == 0 &&
      RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009"))
    text += Printf("%sService Pack 6a (Build %d)", "", build);
  else
    text += Printf("%s (Build %d)", v.szCSDVersion, build);
  return code;
}

// Adds neither service pack nor build number. Some branches append and others leave text alone, so
// it should arrive empty, as DisplaySystemVersion passes it.
int ShortVersionText(std::string& text) {
  auto ver = ReadVersion();
  if (!ver) return -1;
  const OSVERSIONINFOEXA& v = ver->v;
  const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
  switch (v.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
      text = "Microsoft Win32s ";
      return 0;
    case VER_PLATFORM_WIN32_WINDOWS:
      if (major == 4 && minor == 0) {
        text = "Microsoft Windows 95 ";
        if (v.szCSDVersion[1] == 'B' || v.szCSDVersion[1] == 'C') text += "OSR2 ";
      } else if (major == 4 && minor == 10) {
        text = "Microsoft Windows 98 ";
        if (v.szCSDVersion[1] == 'A') text += "SE ";
      } else if (major == 4 && minor == 90) {
        text = "Microsoft Windows Me ";
      }
      return 0;
    case VER_PLATFORM_WIN32_NT:
      break;
    default:
      // An unknown platform still counts as success, with text unchanged.
      return 0;
  }
  if (major <= 4) text = "Microsoft Windows NT ";
  else if (major == 5 && minor == 0) text = "Microsoft Windows 2000 ";
  else if (major == 5 && minor == 1) text = "Microsoft Windows XP ";
  if (ver->extended) {
    if (v.wProductType == kWorkstation) text += (v.wSuiteMask & 0x200) ? "Personal " : "Professional ";
    else if (IsServer(v.wProductType))
      text += (v.wSuiteMask & 0x80) ? "DataCenter Server " : (v.wSuiteMask & 0x2) ? "Advanced Server " : "Server ";
    return 0;
  }
  auto type = RegString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", 80);
  // Without the extended record the edition cannot be told, so the call fails even though text
  // already has its first part.
  if (!type) return -1;
  if (_stricmp(type->c_str(), "WINNT") == 0) text += "Professional ";
  else if (_stricmp(type->c_str(), "LANMANNT") == 0) text += "Server ";
  else if (_stricmp(type->c_str(), "SERVERNT") == 0) text += "Advanced Server ";
  return 0;
}

}  // namespace util

// The code is returned whether or not a buffer is given; IsExplorer passes null and 0 to get it
// alone.
UTIL_API int GetSystemVersion(char* out, int len) {
  return plat::Guarded(ZRQV_OS_UNKNOWN, [&] {
    std::string text;
    bool read = false;
    int code = util::SystemVersionText(text, read);
    // A version that cannot be read leaves out as it was.
    if (read && out && len > 0) std::strncpy(out, text.c_str(), size_t(len));
    return code;
  });
}

// On success the caller owns the text, which comes from malloc and has to be released by the
// matching free. On failure *out is not written.
UTIL_API int DisplaySystemVersion(char** out) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    std::string text;
    if (util::ShortVersionText(text) != 0) return -1;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return -1;
    // The extra byte copies the terminator.
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return 0;
  });
}
