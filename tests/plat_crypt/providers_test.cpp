// Providers and key containers: the provider list, the acquire modes, the
// container listing, where containers land on disk, handle kinds, and the
// modules that carry the service.
#include <gtest/gtest.h>
#include <plat/crypt.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/handles.h>
#include <plat/machine.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::ScratchMachine;

// Collects names by index until the call fails, and checks that it failed because the list ended
// and not for another reason.
std::vector<std::string> ProviderNames() {
  std::vector<std::string> names;
  char name[256];
  DWORD type = 0;
  for (DWORD i = 0;; ++i) {
    // The call overwrites n with the length of the name, so the full buffer size has to be set
    // again each round.
    DWORD n = sizeof name;
    if (!CryptEnumProvidersA(i, nullptr, 0, &type, name, &n)) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
      break;
    }
    EXPECT_EQ(type, DWORD(PROV_RSA_FULL));
    names.push_back(name);
  }
  return names;
}

// CRYPT_FIRST starts the enumeration and flags of 0 continue it; the position is kept behind prov.
// Any failure ends the list, so an error and an empty list look the same to the caller.
std::vector<std::string> Containers(HCRYPTPROV prov) {
  std::vector<std::string> names;
  char buf[4096];
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    DWORD n = sizeof buf;
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &n, flags)) break;
    names.emplace_back(buf);
  }
  return names;
}

TEST(CryptProviders, TheMachineListsTheBuiltInProvidersAndThoseItsRegistryAdds) {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;  // HKLM is writable only from high integrity
  ScratchMachine m(spec);
  EXPECT_EQ(ProviderNames(), (std::vector<std::string>{MS_DEF_PROV_A, MS_ENHANCED_PROV_A, "Shinhwa Smart Card CSP v2.5",
                                                       "Keycorp CSP"}));
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Test CSP", &k), 0);
  // 1 is PROV_RSA_FULL, the type that ProviderNames expects of each entry.
  DWORD one = 1;
  RegSetValueExA(k, "Type", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
  RegCloseKey(k);
  // The same machine is asked again, so the new registry key must show up without a restart, after
  // the four built-in names.
  auto names = ProviderNames();
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.back(), "Test CSP");
  HCRYPTPROV prov = 0;
  // Being listed is not enough: a container can be made under the added provider too.
  ASSERT_TRUE(CryptAcquireContextA(&prov, "c", "Test CSP", PROV_RSA_FULL, CRYPT_NEWKEYSET));
  CryptReleaseContext(prov, 0);
  EXPECT_FALSE(CryptAcquireContextA(&prov, "c", "No Such CSP", PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
}

TEST(CryptContainers, AcquireModesCreateOpenAndDeleteAsCryptoApiDoes) {
  ScratchMachine m;
  // The steps run in order on one container, and each relies on what the one before left behind:
  // "create again" fails only because "create" worked, and the last open fails because of the
  // delete.
  struct Step {
    const char* what;
    DWORD flags;
    bool ok;
    DWORD error;
  } steps[] = {
      {"open before it exists", 0, false, NTE_BAD_KEYSET},
      {"delete before it exists", CRYPT_DELETEKEYSET, false, NTE_BAD_KEYSET},
      {"create", CRYPT_NEWKEYSET, true, 0},
      {"create again", CRYPT_NEWKEYSET, false, NTE_EXISTS},
      {"open", 0, true, 0},
      {"unknown flag", 0x4, false, NTE_BAD_FLAGS},
      {"delete", CRYPT_DELETEKEYSET, true, 0},
      {"open after delete", 0, false, NTE_BAD_KEYSET},
  };
  for (const auto& s : steps) {
    // Starts as a value that is not 0, so the check below can tell that a failed or deleting call
    // cleared it.
    HCRYPTPROV prov = 0xdead;
    BOOL ok = CryptAcquireContextA(&prov, "box", MS_ENHANCED_PROV_A, PROV_RSA_FULL, s.flags);
    EXPECT_EQ(bool(ok), s.ok) << s.what;
    if (!s.ok) {
      EXPECT_EQ(GetLastError(), s.error) << s.what;
    }
    // Deleting succeeds but hands out no context, so there is nothing to release in that case.
    if (s.flags == CRYPT_DELETEKEYSET || !s.ok) EXPECT_EQ(prov, 0u) << s.what;
    else EXPECT_TRUE(CryptReleaseContext(prov, 0)) << s.what;
  }
  HCRYPTPROV prov = 0;
  // The container is gone by now, yet the error names the provider type, so the type is checked
  // before the container is looked up.
  EXPECT_FALSE(CryptAcquireContextA(&prov, "box", nullptr, 24, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_PROV_TYPE);
}

// A file under the container's name that cannot be read, does not parse or
// holds another name's container is a key set all the same: opening it says
// why it fails, creating answers NTE_EXISTS as Windows does, and no mode
// writes over it or deletes it.
TEST(CryptContainers, AContainerThatCannotBeReadOrParsedIsNeverTakenForNone) {
  ScratchMachine m;
  HCRYPTPROV prov = 0;
  // This container serves twice: its bytes are the contents for the "another name's container"
  // case, and its path lets the loop below tell the new file from the old one.
  ASSERT_TRUE(CryptAcquireContextA(&prov, "other", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  CryptReleaseContext(prov, 0);
  const fs::path keys = m.root() / "crypt" / "keys";
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(keys))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  const std::string otherBytes{std::istreambuf_iterator<char>(in), {}};
  // spoil damages the container file in one way; openError is what a plain open must report
  // afterwards.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    DWORD openError;
  };
  std::vector<Case> cases{
      {"a folder stands in its place",
       [](const fs::path& f) {
         // The folder gets a subfolder so that it is not empty, and a simple remove of the path
         // could not delete it either.
         fs::remove(f);
         fs::create_directories(f / "inside");
       },
       DWORD(ERROR_ACCESS_DENIED)},
      {"it is no container", [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::trunc) << "junk"; },
       NTE_KEYSET_ENTRY_BAD},
      {"it holds another name's container",
       [&](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::trunc) << otherBytes; },
       NTE_KEYSET_ENTRY_BAD},
  };
  // Root can read a file whatever its mode, so this case would not fail as expected there.
  if (::geteuid() != 0)
    cases.push_back({"its mode is 0200", [](const fs::path& f) { fs::permissions(f, fs::perms(0200)); },
                     DWORD(ERROR_ACCESS_DENIED)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every kind of damage is tried on a named container and on the default one. The cast gives
    // both list entries the same type.
    for (const char* name : {"box", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(name ? name : "the user's default");
      // Each round needs an intact container to damage; this works because the round before
      // removed its own at the end.
      ASSERT_TRUE(CryptAcquireContextA(&prov, name, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
      CryptReleaseContext(prov, 0);
      fs::path file;
      // Besides the file of "other" there is just one more, the container made above.
      for (auto& e : fs::recursive_directory_iterator(keys))
        if (e.is_regular_file() && e.path() != files[0]) file = e.path();
      c.spoil(file);
      // Taken after the damage and compared after open, create and delete have all been tried, so
      // a change by any of the three shows up.
      const auto before = nimbra::test::TreeBytes(keys);
      EXPECT_FALSE(CryptAcquireContextA(&prov, name, nullptr, PROV_RSA_FULL, 0));
      EXPECT_EQ(GetLastError(), c.openError);
      EXPECT_FALSE(CryptAcquireContextA(&prov, name, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
      EXPECT_EQ(GetLastError(), NTE_EXISTS);
      EXPECT_FALSE(CryptAcquireContextA(&prov, name, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
      EXPECT_EQ(nimbra::test::TreeBytes(keys), before) << "the container was changed";
      // The owner's rights are given back before the removal, and remove_all is used because in
      // one case the path is a folder with something in it.
      fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
      fs::remove_all(file);
    }
  }
}

TEST(CryptContainers, NoNameIsTheUsersDefaultAndTheEmptyNameOpensTheProviderOnly) {
  ScratchMachine m;
  HCRYPTPROV prov = 0;
  // The default container is not made on demand: opening it fails until it has been created.
  EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  char name[256];
  DWORD n = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0));
  EXPECT_EQ(std::string(name), m.config().user);
  CryptReleaseContext(prov, 0);

  ASSERT_TRUE(CryptAcquireContextA(&prov, "", nullptr, PROV_RSA_FULL, 0));
  // n holds the length of the name from the first call and must be reset to the buffer size.
  n = sizeof name;
  EXPECT_FALSE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0));
  // A context without a container still lists the provider's containers, here the default one made
  // above, but it has no container name or user key of its own.
  EXPECT_EQ(Containers(prov), std::vector<std::string>{m.config().user});
  HCRYPTKEY key = 0;
  EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
  CryptReleaseContext(prov, 0);
}

TEST(CryptContainers, ListInTheOrderTheyWereMadeAndPerProvider) {
  ScratchMachine m;
  // These names are not in alphabetical order, so a sorted listing would not pass for the order of
  // creation.
  for (const char* name : {"zeta", "alpha", "mid"}) {
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, name, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(p, 0);
  }
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT opens the provider without making a container, so the listing is not
  // changed by the act of asking.
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(Containers(prov), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  // A short buffer learns the size; the enumeration does not move on.
  DWORD n = 2;
  char small[2];
  EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(small), &n, CRYPT_FIRST));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
  // "zeta" has 4 characters, and the terminator makes 5.
  EXPECT_EQ(n, 5u);
  CryptReleaseContext(prov, 0);
  // The same user under another provider sees none of the three.
  ASSERT_TRUE(CryptAcquireContextA(&prov, "", "Keycorp CSP", PROV_RSA_FULL, 0));
  EXPECT_TRUE(Containers(prov).empty());
  CryptReleaseContext(prov, 0);
}

TEST(CryptContainers, NamesThatLookLikePathsStayInsideTheProvidersFolderInOwnerOnlyFiles) {
  ScratchMachine m;
  // The names hold separators of both kinds, parent steps, a drive, and 1500 characters, which is
  // more than a file name can take on common file systems.
  const std::vector<std::string> names = {"..\\x", "../../escape", "C:\\Windows\\win.ini", "a/b", std::string(1500, 'n')};
  for (const auto& name : names) {
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, name.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << name;
    CryptReleaseContext(p, 0);
  }
  fs::path keys = m.root() / "crypt" / "keys";
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(keys)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Every file lies exactly two levels below keys: one folder, then the file.
    EXPECT_EQ(e.path().parent_path().parent_path(), keys);
    // The length is the same for a 3 character name and a 1500 character one, so it does not
    // depend on the container's name.
    EXPECT_EQ(e.path().filename().string().size(), 64u + 4u) << e.path();
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  // One file per name, so no two names ended up in the same file.
  EXPECT_EQ(files, names.size());
  // From a folder below keys, "../../escape" used as a path would lead exactly here.
  EXPECT_FALSE(fs::exists(m.root() / "crypt" / "escape"));
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "", nullptr, PROV_RSA_FULL, 0));
  // The names come back whole, including the long one, though the file names cannot hold them.
  EXPECT_EQ(Containers(prov), names);
  CryptReleaseContext(prov, 0);
}

TEST(CryptHandles, EachCallTakesOnlyItsOwnKindOfHandle) {
  ScratchMachine m;
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  // Counted while the context, key and hash are all open. The calls with the wrong kind of handle
  // must neither close anything nor leak, so the count has to stay the same.
  size_t open = plat::OpenHandleCount();
  EXPECT_FALSE(CryptDestroyKey(prov));
  EXPECT_FALSE(CryptReleaseContext(key, 0));
  EXPECT_FALSE(CryptDestroyHash(key));
  EXPECT_FALSE(CryptHashData(prov, reinterpret_cast<const BYTE*>("x"), 1, 0));
  // This checks the error of the last call only.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(plat::OpenHandleCount(), open);
  // The three handles still close normally, which shows that the refused calls did not damage
  // them.
  EXPECT_TRUE(CryptDestroyHash(hash));
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  EXPECT_EQ(plat::OpenHandleCount(), open - 3);
}

TEST(CryptModules, TheServiceAnswersBySystemFolderPathAsByNameAndHonoursHiddenExports) {
  ScratchMachine m;
  char sys[MAX_PATH];
  GetSystemDirectoryA(sys, sizeof sys);
  // The names vary in three ways: with and without the extension, with and without the system
  // folder, and in upper and lower case.
  for (const std::string& name : std::vector<std::string>{"advapi32", "crypt32.dll", std::string(sys) + "\\advapi32.dll",
                                                          std::string(sys) + "\\CRYPT32.DLL"}) {
    HMODULE h = LoadLibraryA(name.c_str());
    ASSERT_NE(h, 0u) << name;
    // Either module has to offer both the provider functions and the certificate store functions.
    EXPECT_NE(GetProcAddress(h, "CryptAcquireContextA"), nullptr) << name;
    EXPECT_NE(GetProcAddress(h, "CertOpenSystemStoreA"), nullptr) << name;
    FreeLibrary(h);
  }
  // The right file name in another folder is not answered by the built-in module.
  EXPECT_EQ(LoadLibraryA("C:\\elsewhere\\advapi32.dll"), 0u);
  m.config().hidden_exports = {"CryptSignHashA"};
  // The changed setting is applied before the module is loaded again, so the new handle is checked
  // against it.
  m.Apply();
  HMODULE h = LoadLibraryA("advapi32");
  EXPECT_EQ(GetProcAddress(h, "CryptSignHashA"), nullptr);
  // Only the listed function disappears; the others in the module are still found.
  EXPECT_NE(GetProcAddress(h, "CryptHashData"), nullptr);
  FreeLibrary(h);
}

}  // namespace
