#include "output_paths.h"

#include <gtest/gtest.h>

#include "utils.h"

namespace quessel {
namespace {

TEST(OutputPaths, TreeMirrorsTheTablesFolderBelowTheWatchDirectory) {
  struct Case {
    PathStyle style;
    const char* watch;
    const char* output;
    const char* table;  // as the walk of `watch` lists it
    const char* csv;
  };
  const PathStyle w = PathStyle::windows;
  const PathStyle p = PathStyle::posix;
  const Case cases[] = {
      {w, "DATA", "csv", "DATA\\COMP2\\SALES.DBF", "csv\\COMP2\\SALES.csv"},
      {w, "DATA", "csv", "DATA\\SALES.DBF", "csv\\SALES.csv"},
      {w, "DATA", "csv", "DATA\\a\\b\\c\\t.dbf", "csv\\a\\b\\c\\t.csv"},
      {w, ".", "./output", "2019\\roads.dbf", "output\\2019\\roads.csv"},
      {w, ".", "./output", "roads.dbf", "output\\roads.csv"},
      {w, "./in/", "out", "in\\x\\t.dbf", "out\\x\\t.csv"},
      {w, "C:", "D:/csv", "C:sub\\t.dbf", "D:\\csv\\sub\\t.csv"},
      {w, "C:\\", "out", "C:\\sub\\t.dbf", "out\\sub\\t.csv"},
      {w, "\\\\srv\\share\\dbf", "csv", "\\\\srv\\share\\dbf\\a\\t.dbf",
       "csv\\a\\t.csv"},
      {w, "..\\in", ".", "..\\in\\a\\t.dbf", "a\\t.csv"},
      // Folder names that Windows would trim are carried as they are.
      {w, "in", "out", "in\\COMP. \\t.dbf", "out\\COMP. \\t.csv"},
      // A watch directory that names one table gives the flat name.
      {w, "DATA\\T.DBF", "csv", "DATA\\T.DBF", "csv\\T.csv"},
      {w, "T.DBF", "csv", "T.DBF", "csv\\T.csv"},
      {p, "/data", "/csv", "/data/comp1/sales.dbf", "/csv/comp1/sales.csv"},
      {p, "/", "/csv", "/comp1/sales.dbf", "/csv/comp1/sales.csv"},
      {p, "data/", "csv", "data/a\\b/t.dbf", "csv/a\\b/t.csv"},
      {p, "/data/t.dbf", "/csv", "/data/t.dbf", "/csv/t.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.watch) + " / " + c.table);
    OutputPaths tree(c.watch, c.output, true, c.style);
    EXPECT_EQ(c.csv, tree.For(c.table));
    // Asked again after another folder: the kept folder is not stale.
    EXPECT_EQ(OutputName("t.dbf", c.output, c.style),
              tree.For(JoinPath(c.watch, "t.dbf", c.style)));
    EXPECT_EQ(c.csv, tree.For(c.table));
    OutputPaths flat(c.watch, c.output, false, c.style);
    EXPECT_EQ(OutputName(c.table, c.output, c.style), flat.For(c.table));
  }
}

}  // namespace
}  // namespace quessel
