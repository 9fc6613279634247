// The run's fixture cache: material made once across the test processes of a
// run, and each process still getting its own files. Forked children stand for
// the other test processes of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture_cache.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbra::test;

void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Runs body in a forked child (another test process of the run); its exit status.
pid_t Fork(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}
int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FixtureCache : public ::testing::Test {
 protected:
  TempDir cache, work;
  ScopedEnv env{"NIMBRA_FIXTURE_CACHE", cache.path().string()};
  fs::path runs = work.path() / "runs";  // one byte per run of a make, from any process

  // A make that writes a file only its process could have written, changes one
  // that was there, adds one in a subfolder, and counts its runs.
  std::function<bool()> Maker(const fs::path& dir) {
    return [this, dir] {
      Write(dir / "made", "by " + std::to_string(getpid()));
      Write(dir / "changed", "after");
      fs::create_directories(dir / "sub");
      Write(dir / "sub" / "deep", "deep");
      std::ofstream(runs, std::ios::app) << 'x';
      return true;
    };
  }
  fs::path Fresh(const std::string& name) {
    fs::path d = work.path() / name;
    fs::create_directories(d);
    Write(d / "changed", "before");
    Write(d / "own", name);
    return d;
  }
};

TEST_F(FixtureCache, AnotherProcessGetsTheFilesTheFirstOneMadeWithoutMakingThem) {
  fs::path first = Fresh("first"), second = Fresh("second");
  ASSERT_EQ(Reap(Fork([&] { return MadeOnce("pki v1", first, Maker(first)); })), 0);
  ASSERT_TRUE(MadeOnce("pki v1", second, Maker(second)));
  EXPECT_EQ(ReadText(runs), "x");
  EXPECT_EQ(ReadText(second / "made"), ReadText(first / "made"));
  EXPECT_NE(ReadText(second / "made"), "by " + std::to_string(getpid()));
  EXPECT_EQ(ReadText(second / "changed"), "after");
  EXPECT_EQ(ReadText(second / "sub" / "deep"), "deep");
  EXPECT_EQ(ReadText(second / "own"), "second") << "a file the make left alone is not carried over";
  // Other inputs are other material.
  fs::path third = Fresh("third");
  ASSERT_TRUE(MadeOnce("pki v2", third, Maker(third)));
  EXPECT_EQ(ReadText(runs), "xx");
}

TEST_F(FixtureCache, ProcessesAskingTogetherMakeItOnce) {
  constexpr int kProcs = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pids.push_back(Fork([&, i] {
      fs::path dir = Fresh("p" + std::to_string(i));
      Write(work.path() / ("asked" + std::to_string(i)), "");
      auto make = Maker(dir);
      // The maker waits until every process has come to ask, so that without the
      // lock they would all be making at once.
      return MadeOnce("together", dir, [&] {
        WaitUntil([&] {
          for (int j = 0; j < kProcs; ++j)
            if (!fs::exists(work.path() / ("asked" + std::to_string(j)))) return false;
          return true;
        });
        return make();
      });
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(ReadText(runs), "x");
  for (int i = 1; i < kProcs; ++i)
    EXPECT_EQ(ReadText(work.path() / ("p" + std::to_string(i)) / "made"), ReadText(work.path() / "p0" / "made"));
}

TEST_F(FixtureCache, AFailedMakeKeepsNothingAndTheSameAskInOneProcessIsANewStep) {
  fs::path a = Fresh("a"), b = Fresh("b"), c = Fresh("c");
  ASSERT_EQ(Reap(Fork([&] { return !MadeOnce("fails once", a, [&] {
      Maker(a)();
      return false;
    }); })), 0);
  ASSERT_TRUE(MadeOnce("fails once", b, Maker(b)));
  EXPECT_EQ(ReadText(runs), "xx") << "the failed make was kept";
  // Asked again in this process: made afresh, as two objects made alike are distinct.
  ASSERT_TRUE(MadeOnce("fails once", c, Maker(c)));
  EXPECT_EQ(ReadText(runs), "xxx");
  EXPECT_EQ(ReadText(c / "made"), "by " + std::to_string(getpid()));
}

TEST_F(FixtureCache, WithoutACacheFolderEveryAskMakes) {
  ScopedEnv off("NIMBRA_FIXTURE_CACHE", "");
  fs::path a = Fresh("a");
  ASSERT_EQ(Reap(Fork([&] { return MadeOnce("uncached", a, Maker(a)); })), 0);
  ASSERT_TRUE(MadeOnce("uncached", a, Maker(a)));
  EXPECT_EQ(ReadText(runs), "xx");
  EXPECT_TRUE(fs::is_empty(cache.path()));
}

// The test CA on the cache: another process building the same CA and issuing
// the same certificates gets the same ones, in a CA folder of its own that goes
// on issuing from there; a second CA made alike in one process is another CA.
TEST_F(FixtureCache, TestCaIsSharedAcrossProcessesAndDistinctWithinOne) {
  const std::string subject = "/C=KR/O=test/CN=Shared CA";
  const IssueOptions opts{.policies = {"1.2.410.200004.5.2.1.1"}};
  ASSERT_EQ(Reap(Fork([&] {
              TestCa t(work.path() / "child", subject);
              auto user = t.Issue("/C=KR/O=test/CN=user", opts);
              Write(work.path() / "child.der", std::string(user.der.begin(), user.der.end()));
              return t.ok() && !user.der.empty();
            })),
            0);
  TestCa here(work.path() / "here", subject);
  auto user = here.Issue("/C=KR/O=test/CN=user", opts);
  ASSERT_TRUE(here.ok()) << here.error();
  EXPECT_EQ(std::string(user.der.begin(), user.der.end()), ReadText(work.path() / "child.der"));
  EXPECT_EQ(user.cert_pem.parent_path(), work.path() / "here");
  auto next = here.Issue("/C=KR/O=test/CN=next");
  ASSERT_FALSE(next.der.empty()) << here.error();
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", here.cert().cert_pem.string(), next.cert_pem.string()}), 0);
  std::string serials;
  RunProgram({"openssl", "x509", "-noout", "-serial", "-in", user.cert_pem.string()}, &serials);
  std::string nextSerial;
  RunProgram({"openssl", "x509", "-noout", "-serial", "-in", next.cert_pem.string()}, &nextSerial);
  EXPECT_NE(serials, nextSerial) << "the CA's serial did not come along";

  TestCa other(work.path() / "other", subject);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(other.cert().der, here.cert().der);
}

// A CA copied into another folder issues from there as the original would
// have: the next serial after the original's, verified by the same CA, while
// the original's folder stays as it was.
TEST_F(FixtureCache, ACopiedTestCaGoesOnIssuingFromItsOwnFolder) {
  TestCa ca(work.path() / "ca", "/C=KR/O=test/CN=Copied CA");
  auto user = ca.Issue("/C=KR/O=test/CN=user");
  ASSERT_FALSE(user.der.empty()) << ca.error();
  auto copy = ca.CopyTo(work.path() / "copy");
  ASSERT_TRUE(copy->ok()) << copy->error();
  EXPECT_EQ(copy->cert().der, ca.cert().der);
  EXPECT_EQ(copy->cert().key_pem, work.path() / "copy" / "ca.key");
  const IssuedCert moved = ca.InCopy(user, work.path() / "copy");
  EXPECT_EQ(moved.key_pem, work.path() / "copy" / user.key_pem.filename());
  EXPECT_EQ(ReadText(moved.cert_pem), ReadText(user.cert_pem));
  const std::string indexBefore = ReadText(work.path() / "ca" / "index.txt");

  auto next = copy->Issue("/C=KR/O=test/CN=next");
  ASSERT_FALSE(next.der.empty()) << copy->error();
  EXPECT_EQ(next.cert_pem.parent_path(), work.path() / "copy");
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", ca.cert().cert_pem.string(), next.cert_pem.string()}), 0);
  std::string serial, nextSerial;
  RunProgram({"openssl", "x509", "-noout", "-serial", "-in", user.cert_pem.string()}, &serial);
  RunProgram({"openssl", "x509", "-noout", "-serial", "-in", next.cert_pem.string()}, &nextSerial);
  EXPECT_NE(serial, nextSerial);
  EXPECT_EQ(ReadText(work.path() / "ca" / "index.txt"), indexBefore) << "issuing from the copy changed the original";
  EXPECT_FALSE(fs::exists(work.path() / "ca" / next.cert_pem.filename()));

  // Another copy asking the same gets the same certificate, made once; the
  // same CA asked again issues another one (a new key).
  auto again = ca.CopyTo(work.path() / "again")->Issue("/C=KR/O=test/CN=next");
  EXPECT_EQ(again.der, next.der);
  EXPECT_EQ(ReadText(again.key_pem), ReadText(next.key_pem));
  auto second = copy->Issue("/C=KR/O=test/CN=next");
  ASSERT_FALSE(second.der.empty()) << copy->error();
  EXPECT_NE(ReadText(second.key_pem), ReadText(next.key_pem));
}

}  // namespace
