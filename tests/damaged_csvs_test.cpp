/*
 * Tests where the notes about damaged CSV files live and how DamagedCSVs keeps them. The notes are
 * a set of paths stored in one file through a FileSystem. The tests use an in-memory disk wrapped
 * by a FaultFileSystem that fails chosen operations by name. Notes survive a new instance that
 * calls Load, the file disappears once every note is cleared, and a failed create or read comes
 * back as the error while the in-memory set follows the call.
 */
#include "damaged_csvs.h"

#include <gtest/gtest.h>

#include "settings_memory.h"
#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "utils.h"

namespace quessel {
namespace {

using test::FaultFileSystem;
using test::MemoryFileSystem;
using test::NativePath;

TEST(DamagedCSVsPath, LiesBesideTheSettingsMemoryOfItsOutputDirectory) {
  Config cfg;
  cfg.StateDir = NativePath("/state");
  cfg.OutputDir = NativePath("/data/out");
  Result<std::string> settings = SettingsMemoryPath(cfg);
  Result<std::string> notes = DamagedCSVsPath(cfg);
  ASSERT_TRUE(settings.ok() && notes.ok());
  const PathStyle style = NativePathStyle();
  EXPECT_EQ(dirName(*settings, style), dirName(*notes, style));
  // The notes file's base name is "damaged-" followed by the settings memory's base name without
  // its first nine characters, so both share one suffix tied to the output directory.
  EXPECT_EQ("damaged-" + BaseName(*settings, style).substr(9),
            BaseName(*notes, style));
  // Another output directory has notes of its own.
  cfg.OutputDir = NativePath("/data/other");
  // Changing only OutputDir changes the notes path.
  EXPECT_NE(*notes, *DamagedCSVsPath(cfg));
}

TEST(DamagedCSVs, KeepsItsNotesAcrossARestartAndLeavesNoFileWhenNone) {
  MemoryFileSystem disk;
  FaultFileSystem fs(disk);
  const std::string path = NativePath("/state/damaged-1.txt");
  DamagedCSVs notes(fs, path);
  // A false Error means success, so a missing file loads as no notes.
  ASSERT_FALSE(notes.Load());  // none yet
  ASSERT_FALSE(notes.Mark("/out/a.csv"));
  ASSERT_FALSE(notes.Mark("/out/b.csv"));
  // A second instance on the same path stands for a restart; it sees only what the first wrote to
  // the disk.
  DamagedCSVs restarted(fs, path);
  ASSERT_FALSE(restarted.Load());
  EXPECT_TRUE(restarted.Contains("/out/a.csv"));
  EXPECT_TRUE(restarted.Contains("/out/b.csv"));
  EXPECT_FALSE(restarted.Contains("/out/c.csv"));
  ASSERT_FALSE(restarted.Clear("/out/a.csv"));
  ASSERT_FALSE(restarted.Clear("/out/b.csv"));
  // Clearing the last note removes the file from the disk rather than leaving it empty.
  EXPECT_FALSE(disk.Stat(path).ok());

  // A note that cannot be written still holds for the run, and says why.
  const Error full("write " + path + ": No space left on device", 28);
  // Only "create" fails; every other operation gets an empty Error, which means success.
  fs.fail = [&](std::string_view op, const std::string&) {
    return op == "create" ? full : Error();
  };
  Error e = restarted.Mark("/out/c.csv");
  // The injected error comes back with its text unchanged, and the mark is still kept in memory.
  EXPECT_EQ(full.Text(), e.Text());
  EXPECT_TRUE(restarted.Contains("/out/c.csv"));
  // Notes that cannot be read are none, and the reason is told.
  fs.fail = [&](std::string_view op, const std::string&) {
    return op == "readfile" ? full : Error();
  };
  // Written straight to the disk, bypassing fs, so the file exists but every read through fs
  // fails.
  disk.WriteFile(path, "# notes\n/out/a.csv\n");
  EXPECT_EQ(full.Text(), restarted.Load().Text());
  // The file's line for a.csv is not taken in when its read fails.
  EXPECT_FALSE(restarted.Contains("/out/a.csv"));
}

}  // namespace
}  // namespace quessel
