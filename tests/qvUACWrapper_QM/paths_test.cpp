/*
 * Checks how zrqv::ProgramFilesPath finds its folder: the scratch machine's ProgramFiles variable
 * decides when it is set, and otherwise the answer is built from the system drive, so drive D
 * gives D:\Program Files.
 */
#include <gtest/gtest.h>
#include <plat/base.h>
#include <program_files.h>

#include "machine_fixture.h"

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

TEST(ProgramFilesPath, EnvironmentFirstThenSystemDrive) {
  struct Case {
    char drive;
    bool env;
    const char* expect;
  } cases[] = {
      {'C', true, "C:\\Program Files"},
      {'C', false, "C:\\Program Files"},
      {'D', false, "D:\\Program Files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "drive " << c.drive << (c.env ? ", ProgramFiles set" : ", ProgramFiles unset"));
    MachineSpec spec;
    spec.system_drive = c.drive;
    spec.program_files_env = c.env;
    ScratchMachine m(spec);
    char out[MAX_PATH] = {0};
    zrqv::ProgramFilesPath(out);
    EXPECT_STREQ(out, c.expect) << c.drive << c.env;
  }
  // A value of its own in the environment wins.
  ScratchMachine m;
  // Changing the config is not enough: Apply has to run before the path is asked for.
  m.config().environment["ProgramFiles"] = "E:\\Apps";
  m.Apply();
  char out[MAX_PATH] = {0};
  zrqv::ProgramFilesPath(out);
  EXPECT_STREQ(out, "E:\\Apps");
}
