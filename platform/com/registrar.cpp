// The registrar script of an in-process server and its type-library keys.
#include <plat/com_inproc.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/text.h>

#include <cctype>

namespace plat::com {
namespace {

// RegisterServer compares results with E_ACCESSDENIED, so a refused registry call has to arrive as
// exactly that code. Other failures keep their system error number inside the HRESULT.
HRESULT FromReg(LONG rc) {
  if (rc == ERROR_SUCCESS) return S_OK;
  if (rc == ERROR_ACCESS_DENIED) return E_ACCESSDENIED;
  return HRESULT_FROM_WIN32(rc);
}

// Deletes a key with everything below it; a missing key is no failure.
HRESULT DeleteTree(HKEY parent, const std::string& name) {
  HKEY k = 0;
  LONG rc = RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  if (rc != ERROR_SUCCESS) return FromReg(rc);
  // Subkey names are collected before the first deletion, because removing a key during the
  // enumeration would shift the indexes and skip entries.
  std::vector<std::string> subs;
  char sub[512];
  for (DWORD i = 0;; ++i) {
    // The call replaces size with the length of the name it found, so it is set back to the full
    // buffer each round.
    DWORD size = sizeof sub;
    if (RegEnumKeyExA(k, i, sub, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.emplace_back(sub, size);
  }
  HRESULT hr = S_OK;
  // The first child that can't be deleted ends the loop, and the key itself then stays along with
  // what is left below it.
  for (auto& s : subs)
    if (FAILED(hr = DeleteTree(k, s))) break;
  RegCloseKey(k);
  if (FAILED(hr)) return hr;
  // The children must be gone by now, since RegDeleteKeyA refuses a key that still has subkeys. A
  // key that vanished in the meantime counts as deleted.
  rc = RegDeleteKeyA(parent, name.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? S_OK : FromReg(rc);
}

struct Token {
  std::string text;
  bool quoted = false;
};

// Splits the script into tokens without copying it, so the text behind the view must outlive the
// lexer. Next returns false both at the end of the text and on a malformed token; bad() tells the
// two apart.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  bool Next(Token& t) {
    while (i_ < s_.size() && std::isspace((unsigned char)s_[i_])) ++i_;
    if (i_ >= s_.size()) return false;
    t = Token{};
    char c = s_[i_];
    // "{hex...}" is a name (a GUID), a lone brace opens a block.
    if (c == '{' && i_ + 1 < s_.size() && std::isxdigit((unsigned char)s_[i_ + 1])) {
      // The token keeps both braces, so "{00020424-0000-0000-C000-000000000046}" comes out whole
      // and can serve as a key name. It follows that a brace opening a block must not be directly
      // followed by a hex digit or one of the letters a to f: "{ Delete" opens a block, "{Delete"
      // starts a name.
      size_t e = s_.find('}', i_);
      if (e == std::string_view::npos) return bad_ = true, false;
      t.text = std::string(s_.substr(i_, e + 1 - i_));
      i_ = e + 1;
      return true;
    }
    if (c == '{' || c == '}' || c == '=') {
      t.text = std::string(1, c);
      ++i_;
      return true;
    }
    // Quoted text may hold spaces, braces and equals signs. 'it''s' gives it's, and a missing
    // closing quote sets bad_. The quoted flag lets Runner tell such text from syntax and
    // keywords.
    if (c == '\'') {
      t.quoted = true;
      ++i_;
      for (;;) {
        if (i_ >= s_.size()) return bad_ = true, false;
        if (s_[i_] == '\'') {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {  // '' stands for one quote
            t.text += '\'';
            i_ += 2;
            continue;
          }
          ++i_;
          return true;
        }
        t.text += s_[i_++];
      }
    }
    // White space, braces, the equals sign and the quote were handled above, so this loop takes at
    // least one character and the lexer moves forward.
    while (i_ < s_.size() && !std::isspace((unsigned char)s_[i_]) && s_[i_] != '{' && s_[i_] != '}' && s_[i_] != '=' &&
           s_[i_] != '\'')
      t.text += s_[i_++];
    return true;
  }
  // Only the position is restored. A malformed token met while peeking leaves bad_ set, which
  // agrees with what the next real read would find.
  bool Peek(Token& t) {
    size_t save = i_;
    bool r = Next(t);
    i_ = save;
    return r;
  }
  bool bad() const { return bad_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
  bool bad_ = false;
};

// Parses and acts in a single pass, so entries ahead of a syntax error have already taken effect.
// Syntax errors are DISP_E_EXCEPTION and stop the run at once; registry failures go to
// first_error_ while the run continues. vars is held by reference and must outlive the runner.
class Runner {
 public:
  Runner(std::string_view script, const std::map<std::string, std::string>& vars, bool reg)
      : lex_(script), vars_(vars), reg_(reg) {}

  HRESULT Run() {
    Token t;
    while (lex_.Next(t)) {
      HKEY hive = Hive(t.text);
      if (!hive || !Expect("{")) return DISP_E_EXCEPTION;
      HRESULT hr = Block(hive, true);
      if (FAILED(hr)) return hr;
    }
    // Next also returns false for a malformed token, so bad() is asked before the script counts as
    // finished.
    return lex_.bad() ? DISP_E_EXCEPTION : first_error_;
  }

 private:
  static HKEY Hive(const std::string& n) {
    std::string u = n;
    for (auto& c : u) c = (char)std::toupper((unsigned char)c);
    if (u == "HKCR" || u == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
    if (u == "HKLM" || u == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
    if (u == "HKCU" || u == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
    return 0;
  }
  bool Expect(const char* what) {
    Token t;
    // A quoted '{' is text and does not satisfy an expected brace.
    return lex_.Next(t) && !t.quoted && t.text == what;
  }
  // Replaces %name% by its variable in one pass; inserted text is not expanded again. For an
  // unknown name only the first percent sign is copied, and the second may open another name: with
  // just B defined as x, "%A%B%" becomes "%Ax".
  std::string Expand(const std::string& s) const {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%') {
        size_t e = s.find('%', i + 1);
        if (e == i + 1) {  // %% is one percent sign
          r += '%';
          ++i;
          continue;
        }
        if (e != std::string::npos) {
          auto it = vars_.find(s.substr(i + 1, e - i - 1));
          if (it != vars_.end()) {
            r += it->second;
            i = e;
            continue;
          }
        }
      }
      r += s[i];
    }
    return r;
  }
  // "= s 'text'" or "= d 'n'": writes the value (name null: the default value).
  HRESULT Value(HKEY key, const char* name) {
    Token type, val;
    if (!lex_.Next(type) || !lex_.Next(val) || !val.quoted) return DISP_E_EXCEPTION;
    // The tokens are already consumed, so with a null key the parser stands after the value and
    // nothing is written. The type letter is not examined in this case.
    if (!key) return S_OK;
    std::string v = Expand(val.text);
    if (type.text == "s" || type.text == "S") {
      // The stored size of a REG_SZ value counts the terminating zero, hence the added one.
      return FromReg(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), DWORD(v.size() + 1)));
    }
    if (type.text == "d" || type.text == "D") {
      char* end = nullptr;
      // Base 0 lets the prefix choose the number system: "16" and "0x10" both give 16, while "010"
      // gives 8.
      unsigned long n = std::strtoul(v.c_str(), &end, 0);
      // Empty text needs its own test, because strtoul then leaves end at the terminator just as
      // it does after a full number. Trailing text, as in "12abc", is an error.
      if (v.empty() || *end) return DISP_E_EXCEPTION;
      DWORD d = (DWORD)n;
      return FromReg(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d));
    }
    return DISP_E_EXCEPTION;
  }
  // Later failures are often consequences of an earlier one, so the first is kept and becomes the
  // result of Run.
  void Note(HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first_error_)) first_error_ = hr;
  }
  // The entries of a block up to its closing brace. parent is null while
  // only parsing (a removed or deleted key's children).
  HRESULT Block(HKEY parent, bool live) {
    Token t;
    for (;;) {
      if (!lex_.Next(t)) return DISP_E_EXCEPTION;
      if (!t.quoted && t.text == "}") return S_OK;
      if (!t.quoted && t.text == "val") {
        Token name;
        if (!lex_.Next(name) || !Expect("=")) return DISP_E_EXCEPTION;
        std::string n = Expand(name.text);
        // On an unregister run the key passed is null, so the entry is parsed and the registry is
        // left alone.
        HRESULT hr = Value(live && reg_ ? parent : 0, n.c_str());
        if (hr == DISP_E_EXCEPTION) return hr;
        Note(hr);
        continue;
      }
      enum { kNone, kForce, kNoRemove, kDelete } flag = kNone;
      // A quoted token is taken as a key name even when it spells a keyword, so 'Delete' can name
      // a key.
      if (!t.quoted) {
        if (CompareNoCase(t.text, "ForceRemove") == 0) flag = kForce;
        else if (CompareNoCase(t.text, "NoRemove") == 0) flag = kNoRemove;
        else if (CompareNoCase(t.text, "Delete") == 0) flag = kDelete;
        if (flag != kNone && !lex_.Next(t)) return DISP_E_EXCEPTION;
      }
      const std::string name = Expand(t.text);
      // An empty name must be refused: the registry functions take it to mean the parent itself,
      // and DeleteTree would then empty the parent. The check follows expansion because a variable
      // may be empty.
      if (name.empty() || name == "{" || name == "}" || name == "=") return DISP_E_EXCEPTION;
      HKEY key = 0;
      // Tells the nested block whether key is open and its entries may act. While it is false they
      // are only parsed.
      bool child_live = false;
      if (live) {
        if (reg_) {
          // ForceRemove clears the old tree and then creates the key afresh below; Delete stops
          // after the removal. NoRemove makes no difference when registering.
          if (flag == kDelete || flag == kForce) Note(DeleteTree(parent, name));
          if (flag != kDelete) {
            LONG rc = RegCreateKeyExA(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
            // If the key can't be created, the error is noted and child_live stays false, so the
            // children are passed over without further registry calls.
            Note(FromReg(rc));
            child_live = rc == ERROR_SUCCESS;
          }
        } else if (flag == kNoRemove) {
          // Kept itself; what it names below may go.
          child_live = RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS;
        } else {
          // The whole tree goes at once, so child_live stays false and the block that follows is
          // read just to find its closing brace.
          Note(DeleteTree(parent, name));
        }
      }
      Token p;
      HRESULT hr = S_OK;
      // The default value and the block are both optional, so each is peeked at first; anything
      // else is left for the next round of the loop.
      if (lex_.Peek(p) && !p.quoted && p.text == "=") {
        lex_.Next(p);
        hr = Value(child_live && reg_ ? key : 0, nullptr);
        if (hr == DISP_E_EXCEPTION) {
          if (key) RegCloseKey(key);
          return hr;
        }
        Note(hr);
      }
      if (lex_.Peek(p) && !p.quoted && p.text == "{") {
        lex_.Next(p);
        hr = Block(key, child_live);
      }
      // The key stays open until its block is done, because the children are opened relative to
      // it.
      if (key) RegCloseKey(key);
      // Block itself returns either S_OK or a syntax error; registry failures from nested entries
      // are already in first_error_.
      if (hr == DISP_E_EXCEPTION) return hr;
    }
  }

  Lexer lex_;
  const std::map<std::string, std::string>& vars_;
  bool reg_;
  HRESULT first_error_ = S_OK;
};

// RegCreateKeyExA opens an existing key or creates it together with missing keys along the path,
// so callers need not create parents first. A null name sets the default value.
HRESULT SetString(HKEY root, const std::string& sub, const char* name, const std::string& value) {
  HKEY k = 0;
  LONG rc = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return FromReg(rc);
  rc = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(k);
  return FromReg(rc);
}

// The automation marshaler, which dual interfaces use.
constexpr const char* kOleAutomationPS = "{00020424-0000-0000-C000-000000000046}";

}  // namespace

HRESULT RunRegistrarScript(std::string_view script, const std::map<std::string, std::string>& vars, bool do_register) {
  return Guarded(E_OUTOFMEMORY, [&] { return Runner(script, vars, do_register).Run(); });
}

// Writes the version key, then the interfaces that point back to the library. Version 1, 0 gives
// "TypeLib\{libid}\1.0". The first failure ends the work and leaves the keys written so far in
// place.
HRESULT RegisterTypeLibrary(const TypeLibInfo& info) {
  return Guarded(E_OUTOFMEMORY, [&]() -> HRESULT {
    const std::string lib = "TypeLib\\" + GuidText(info.libid);
    const std::string ver = lib + "\\" + std::to_string(info.major) + "." + std::to_string(info.minor);
    // The directory is the path up to its last backslash: "C:\app\srv.dll" gives "C:\app". A path
    // without a backslash gives an empty text.
    std::string dir = info.path.substr(0, info.path.find_last_of('\\') == std::string::npos ? 0 : info.path.find_last_of('\\'));
    HRESULT hr;
    if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, ver, nullptr, info.help))) return hr;
    if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, ver + "\\0\\win32", nullptr, info.path))) return hr;
    if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, ver + "\\FLAGS", nullptr, "0"))) return hr;
    if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, ver + "\\HELPDIR", nullptr, dir))) return hr;
    for (auto& i : info.interfaces) {
      const std::string key = "Interface\\" + GuidText(i.iid);
      if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, key, nullptr, i.name))) return hr;
      if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, key + "\\ProxyStubClsid", nullptr, kOleAutomationPS))) return hr;
      if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, key + "\\ProxyStubClsid32", nullptr, kOleAutomationPS))) return hr;
      if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, key + "\\TypeLib", nullptr, GuidText(info.libid)))) return hr;
      const std::string v = std::to_string(info.major) + "." + std::to_string(info.minor);
      if (FAILED(hr = SetString(HKEY_CLASSES_ROOT, key + "\\TypeLib", "Version", v))) return hr;
    }
    return S_OK;
  });
}

// Goes on after a failure so that as much as possible is removed, and returns the first error.
HRESULT UnregisterTypeLibrary(const TypeLibInfo& info) {
  return Guarded(E_OUTOFMEMORY, [&]() -> HRESULT {
    HRESULT hr = S_OK;
    for (auto& i : info.interfaces) {
      HRESULT r = DeleteTree(HKEY_CLASSES_ROOT, "Interface\\" + GuidText(i.iid));
      if (FAILED(r) && SUCCEEDED(hr)) hr = r;
    }
    const std::string lib = "TypeLib\\" + GuidText(info.libid);
    HRESULT r = DeleteTree(HKEY_CLASSES_ROOT, lib + "\\" + std::to_string(info.major) + "." + std::to_string(info.minor));
    if (FAILED(r) && SUCCEEDED(hr)) hr = r;
    // The library's key goes with its last version.
    HKEY k = 0;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, lib.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
      char sub[64];
      DWORD size = sizeof sub;
      // Asking for index 0 is enough, since a single remaining version keeps the library's key.
      bool empty = RegEnumKeyExA(k, 0, sub, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS;
      RegCloseKey(k);
      if (empty) RegDeleteKeyA(HKEY_CLASSES_ROOT, lib.c_str());
    }
    return hr;
  });
}

// The script runs before the type library, and a failure there skips the second step. Access
// denial is passed on unchanged so that a caller can recognise missing rights; other errors are
// reduced to the self-registration code of the step that failed.
HRESULT RegisterServer(std::string_view script, const std::map<std::string, std::string>& vars,
                       const TypeLibInfo& typelib) {
  return Guarded(E_OUTOFMEMORY, [&]() -> HRESULT {
    HRESULT hr = RunRegistrarScript(script, vars, true);
    if (FAILED(hr)) return hr == E_ACCESSDENIED ? hr : SELFREG_E_CLASS;
    hr = RegisterTypeLibrary(typelib);
    return FAILED(hr) ? (hr == E_ACCESSDENIED ? hr : SELFREG_E_TYPELIB) : S_OK;
  });
}

HRESULT UnregisterServer(std::string_view script, const std::map<std::string, std::string>& vars,
                         const TypeLibInfo& typelib) {
  return Guarded(E_OUTOFMEMORY, [&]() -> HRESULT {
    HRESULT hr = RunRegistrarScript(script, vars, false);
    HRESULT tl = UnregisterTypeLibrary(typelib);
    // Both removals have run by now. If both failed, the script's error is returned.
    return FAILED(hr) ? hr : tl;
  });
}

std::string ModuleFileOf(const void* address) {
  char path[1024] = {};
  GetModuleFileNameA(PlatModuleFromAddress(address), path, sizeof path);
  return path;
}

}  // namespace plat::com
