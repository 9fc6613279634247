// The shipped library's export table, walked from C (table_walk.c) after a
// dlopen: every name is there and every result goes back by its free rule;
// the sanitizer build's leak check holds the rules at exit.
#include <gtest/gtest.h>

#include <machine_fixture.h>

#include "table_walk.h"

TEST(QmrExportTable, EveryExportIsFoundAndEveryResultFreedByItsRule) {
  nimbra::test::ScratchMachine machine;
  EXPECT_EQ(qmr_export_count(), 70);
  char report[4096];
  EXPECT_EQ(qmr_walk_table((nimbra::test::BuildLibDir() / "libQMRLib.so").c_str(), report, sizeof report), 0)
      << report;
}
