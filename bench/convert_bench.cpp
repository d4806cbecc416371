// Micro-benchmarks of the conversion's inner loop on an in-memory table of
// the benchmark's schema (made by quessel-gen's generator), with neither a disk
// nor a system call in the way: the whole conversion (stored records
// straight to CSV lines), and the two steps of the general path that it
// must match, records read into field texts and texts written as CSV lines.
//
//   ninja -C build/bench quessel-microbench &&
//   build/bench/bench/quessel-microbench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "converter.h"
#include "csv.h"
#include "dbf.h"
#include "platform/platform.h"
#include "support/memory_file_system.h"
#include "table_generator.h"

namespace quessel {
namespace {

constexpr uint32_t kRecords = 100000;

// Counts what reaches it and keeps nothing.
class NullFile final : public WritableFile {
 public:
  Error Write(const char* data, size_t size) override {
    benchmark::DoNotOptimize(data);
    written += size;
    return Error();
  }
  Error Sync() override { return Error(); }
  Error SetModTime(int64_t) override { return Error(); }
  void Close() override {}
  uint64_t written = 0;
};

const std::string& table() {
  static const std::string bytes =
      gen::GenerateTable(kRecords, 7, gen::Format::dbase3);
  return bytes;
}

// The table in memory behind the file system the service reads through.
// The CSV goes to a file that keeps nothing, so neither a disk nor the
// growth of an in-memory copy is timed.
class TableFileSystem final : public test::MemoryFileSystem {
 public:
  TableFileSystem() {
    files["t.dbf"] = table();
    directories.insert("out");
  }
  Result<TemporaryFile> CreateTemporary(const std::string&,
                                        const std::string&) override {
    TemporaryFile created;
    created.file.reset(new NullFile());
    created.path = "out/t.tmp";
    return created;
  }
  Error Replace(TemporaryFile&, const std::string&) override { return Error(); }
};

TableFileSystem& tableFileSystem() {
  static TableFileSystem fs;
  return fs;
}

DBF open() {
  Result<DBF> opened = OpenDBF(tableFileSystem(), "t.dbf");
  if (!opened.ok()) std::abort();
  return std::move(opened.value());
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(table().size()));
}

// Field texts of every record: trim and the type rewrites.
void BM_ReadRecords(benchmark::State& state) {
  DBF db = open();
  DBFRecord record;
  for (auto _ : state) {
    for (uint32_t i = 0; i < db.Records(); ++i) {
      if (db.ReadRecord(i, record)) std::abort();
      benchmark::DoNotOptimize(record.texts.data());
    }
  }
  setBytes(state);
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

// CSV lines of texts already made: quote tests and copies.
void BM_WriteRecords(benchmark::State& state) {
  DBF db = open();
  DBFRecord record;
  // Owned copies of the texts of the first records, written over and over.
  std::vector<std::vector<std::string>> owned;
  for (uint32_t i = 0; i < 4096; ++i) {
    if (db.ReadRecord(i, record)) std::abort();
    if (record.deleted) continue;
    owned.emplace_back(record.texts.begin(), record.texts.end());
  }
  std::vector<std::vector<std::string_view>> views;
  for (const auto& r : owned) views.emplace_back(r.begin(), r.end());
  for (auto _ : state) {
    NullFile file;
    OutputBuffer out(file);
    CSVWriter writer(out);
    for (uint32_t i = 0; i < kRecords; ++i) {
      if (writer.WriteRecord(views[i % views.size()])) std::abort();
    }
    if (out.Flush()) std::abort();
    benchmark::DoNotOptimize(file.written);
  }
  setBytes(state);
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

class NullConsole final : public Console {
 public:
  void WriteLine(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
  }
};

// The whole conversion as the service runs it, into a file that keeps
// nothing.
void BM_ConvertDBF(benchmark::State& state) {
  TableFileSystem& fs = tableFileSystem();
  NullConsole console;
  for (auto _ : state) {
    if (ConvertDBF(fs, console, "t.dbf", "out/t.csv")) std::abort();
  }
  setBytes(state);
}
BENCHMARK(BM_ConvertDBF)->Unit(benchmark::kMillisecond);

// The same with the semicolon and the decimal comma (Excel's settings in
// the comma-decimal locales): the numbers' points are found and changed.
void BM_ConvertDBFSemicolonDecimalComma(benchmark::State& state) {
  TableFileSystem& fs = tableFileSystem();
  NullConsole console;
  ConvertOptions options;
  options.format.delimiter = ';';
  options.decimalComma = true;
  for (auto _ : state) {
    if (ConvertDBF(fs, console, "t.dbf", "out/t.csv", options)) std::abort();
  }
  setBytes(state);
}
BENCHMARK(BM_ConvertDBFSemicolonDecimalComma)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quessel

BENCHMARK_MAIN();
