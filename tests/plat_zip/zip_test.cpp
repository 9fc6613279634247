// Archives updated in place and entries extracted over old files: a failure
// (an archive that is there but cannot be read, a write that fails) leaves
// every file as it was, and a replaced file keeps its mode.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/zip.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "write_fault.h"

extern "C" int WINAPI Wiz_SingleEntryUnzip(int count, char** names, int excludeCount, char** excludes, DCL* dcl,
                                           USERFUNCTIONS* callbacks);

namespace fs = std::filesystem;
using nimbra::test::ScratchMachine;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Adds one entry and returns the call's result code, 0 on success. The content bytes are held in a
// named local so that they stay alive throughout the call.
int Add(const std::string& archive, const std::string& name, const std::string& content) {
  const auto bytes = Bytes(content);
  const plat::ZipNewEntry e{name, bytes};
  return plat::ZipUpdateArchive(archive, std::span<const plat::ZipNewEntry>(&e, 1), -1);
}

// Opened in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, not an error.
std::string HostBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(ZipUpdate, AnArchiveThatCannotBeReadOrWrittenIsLeftAsItWas) {
  ScratchMachine m;
  const std::string archive = "C:\\out\\mails.zip";
  const fs::path host = m.Host(archive);
  // spoil damages a good archive of two entries, and mend makes the folder ready for the next
  // round's clean-up. rc is what the third add must return in between.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    plat::WriteFault fault;
    int rc;
  };
  std::vector<Case> cases{
      {"a folder stands in its place",
       [&] {
         fs::remove(host);
         fs::create_directories(host / "inside");
       },
       [&] { fs::remove_all(host); }, {}, ZIP_SHIM_BADARCHIVE},
      {"it is not an archive", [&] { std::ofstream(host, std::ios::binary | std::ios::trunc) << "not a zip"; }, [] {}, {},
       ZIP_SHIM_BADARCHIVE},
      {"the disk is full", [] {}, [] {}, {0, -1, true}, ZIP_SHIM_WRITE},
  };
  // Root can read a file whatever its mode, so this case would not fail there and is added only
  // for other users.
  if (::geteuid() != 0)
    cases.push_back({"its mode is 0200", [&] { fs::permissions(host, fs::perms(0200)); },
                     [&] { fs::permissions(host, fs::perms(0600)); }, {}, ZIP_SHIM_BADARCHIVE});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host);
    fs::create_directories(host.parent_path());
    ASSERT_EQ(Add(archive, "one.eml", "first"), 0);
    ASSERT_EQ(Add(archive, "two.eml", "second"), 0);
    c.spoil();
    // Taken after the spoiling, so the damaged state itself must survive. It covers the whole
    // folder, which means a temporary file left behind would show up too.
    const auto before = nimbra::test::TreeBytes(host.parent_path());
    {
      // Set only for the disk-full case. The block ends the fault before the tree is read again
      // and mend runs, so neither is affected by it.
      std::optional<nimbra::test::ScopedWriteFault> fault;
      if (c.fault.disk_full) fault.emplace(c.fault);
      EXPECT_EQ(Add(archive, "three.eml", "third"), c.rc);
    }
    EXPECT_EQ(nimbra::test::TreeBytes(host.parent_path()), before);
    c.mend();
  }
}

TEST(Unzip, AnExtractedFileReplacesTheOldOneWholeAndKeepsItsMode) {
  ScratchMachine m;
  fs::create_directories(m.Host("C:\\out"));
  ASSERT_EQ(Add("C:\\out\\a.zip", "setup.ini", std::string(70000, 'n')), 0);
  m.PutFile("C:\\dest\\setup.ini", "old");
  fs::permissions(m.Host("C:\\dest\\setup.ini"), fs::perms(0640));
  DCL dcl{};
  dcl.overwriteAll = 1;
  // The DCL keeps plain pointers into these strings, so they must stay alive and unchanged through
  // both extractions.
  std::string zip = "C:\\out\\a.zip", dest = "C:\\dest";
  dcl.lpszZipFN = zip.data();
  dcl.lpszExtractDir = dest.data();
  {
    // The first extraction meets a write fault and must leave the three-byte "old" in place. The
    // same DCL is then used again without the fault.
    nimbra::test::ScopedWriteFault fault({0, 1000, false});
    const auto before = nimbra::test::TreeBytes(m.Host("C:\\dest"));
    EXPECT_EQ(Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &dcl, nullptr), ZIP_SHIM_WRITE);
    EXPECT_EQ(nimbra::test::TreeBytes(m.Host("C:\\dest")), before);
  }
  // Both counts are zero and both lists null, so no name filter applies and the archive's single
  // entry is extracted.
  ASSERT_EQ(Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &dcl, nullptr), 0);
  EXPECT_EQ(HostBytes(m.Host("C:\\dest\\setup.ini")), std::string(70000, 'n'));
  EXPECT_EQ(fs::status(m.Host("C:\\dest\\setup.ini")).permissions(), fs::perms(0640));
  // One item means that neither the failed nor the successful run left a temporary file beside the
  // target.
  EXPECT_EQ(nimbra::test::TreeBytes(m.Host("C:\\dest")).size(), 1u);
}
