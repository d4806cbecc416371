#include "replace_file.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fault_file_system.h"
#include "support/memory_file_system.h"

namespace quessel {
namespace {

using test::FaultFileSystem;
using test::MemoryFileSystem;
using test::NativePath;

// Whether each step was asked to be durable.
class DurabilityRecorder : public MemoryFileSystem {
 public:
  Error Replace(TemporaryFile& from, const std::string& to) override {
    durable.push_back(from.durable);
    return MemoryFileSystem::Replace(from, to);
  }
  std::vector<bool> durable;
};

TEST(ReplaceFile, OnlyASyncedFileIsPutInPlaceDurably) {
  // The status document is rewritten in every cycle, unsynced; the
  // settings memory is synced and must stay in place once written.
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "synced" : "unsynced");
    DurabilityRecorder disk;
    FaultFileSystem fs(disk);
    const std::string path = NativePath("/s/state.json");
    ASSERT_FALSE(ReplaceFile(fs, path, "one", sync));
    ASSERT_FALSE(ReplaceFile(fs, path, "two", sync));
    EXPECT_EQ("two", disk.Read(path));
    EXPECT_EQ(std::vector<bool>(2, sync), disk.durable);
  }
}

}  // namespace
}  // namespace quessel
