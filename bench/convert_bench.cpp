// Micro-benchmarks of the conversion's inner loop on an in-memory table of
// the benchmark's schema (the one quessel-gen writes), with neither a disk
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

namespace quessel {
namespace {

constexpr uint32_t kRecords = 100000;

// The table in memory; each read is a copy, as a read from the page cache is.
class MemoryFile final : public ReadableFile {
 public:
  explicit MemoryFile(const std::string& bytes) : bytes_(bytes) {}
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
    if (offset >= bytes_.size()) return size_t{0};
    size_t n = std::min<size_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  const std::string& bytes_;
};

// Counts what reaches it and keeps nothing.
class NullFile final : public WritableFile {
 public:
  Error Write(const char* data, size_t size) override {
    benchmark::DoNotOptimize(data);
    written += size;
    return Error();
  }
  Error Sync() override { return Error(); }
  void Close() override {}
  uint64_t written = 0;
};

struct FieldSpec {
  const char* name;
  char type;
  uint8_t length;
};

const FieldSpec kFields[] = {{"ID", 'N', 8},    {"NAME", 'C', 30},
                             {"CITY", 'C', 20}, {"AMOUNT", 'N', 12},
                             {"BORN", 'D', 8},  {"ACTIVE", 'L', 1},
                             {"NOTE", 'C', 58}};

const char* const kNames[] = {"Anna Meyer",      "Ben Schmidt", "Carla O'Neil",
                              "Hugo Smith, Jr.", "Eva Rossi",   "Jonas Novak"};
const char* const kCities[] = {"Berlin", "Hamburg", "Wien",  "Zurich",
                               "Lyon",   "Milano",  "Praha", "Krakow"};
const char* const kNotes[] = {"",
                              "Paid in full",
                              "Call back, ask for \"manager\"",
                              "Discount 5%, net 30",
                              "  leading blanks kept out",
                              "Line one\r\nline two",
                              "Order #4711; shipped",
                              "\\."};

uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void putText(char* p, size_t length, const std::string& text, bool right) {
  std::memset(p, ' ', length);
  size_t n = std::min(text.size(), length);
  std::memcpy(p + (right ? length - n : 0), text.data(), n);
}

// A dBase III table of `records` records, about 1% of them deleted.
std::string makeTable(uint32_t records) {
  const size_t count = sizeof kFields / sizeof kFields[0];
  size_t recordSize = 1;
  for (const FieldSpec& f : kFields) recordSize += f.length;
  size_t headerSize = 32 + 32 * count + 1;
  std::string table(headerSize + recordSize * records, ' ');
  std::memset(&table[0], 0, headerSize);
  auto put16 = [&](size_t at, size_t v) {
    table[at] = static_cast<char>(v & 0xFF);
    table[at + 1] = static_cast<char>(v >> 8 & 0xFF);
  };
  table[0] = 3;
  std::memcpy(&table[4], &records, 4);  // little-endian hosts only
  put16(8, headerSize);
  put16(10, recordSize);
  for (size_t i = 0; i < count; ++i) {
    char* d = &table[32 + 32 * i];
    std::memcpy(d, kFields[i].name, std::strlen(kFields[i].name));
    d[11] = kFields[i].type;
    d[16] = static_cast<char>(kFields[i].length);
  }
  table[headerSize - 1] = 0x0D;
  uint64_t state = 7;
  for (uint32_t r = 0; r < records; ++r) {
    char* p = &table[headerSize + r * recordSize];
    p[0] = nextRandom(state) % 100 == 0 ? '*' : ' ';
    char* q = p + 1;
    putText(q, 8, std::to_string(r + 1), true);
    q += 8;
    putText(q, 30, kNames[nextRandom(state) % 6], false);
    q += 30;
    putText(q, 20, kCities[nextRandom(state) % 8], false);
    q += 20;
    int64_t cents =
        static_cast<int64_t>(nextRandom(state) % 20000000) - 2000000;
    std::string amount =
        std::to_string(cents / 100) + "." +
        std::to_string(100 + (cents < 0 ? -cents : cents) % 100).substr(1);
    putText(q, 12, amount, true);
    q += 12;
    putText(q, 8, nextRandom(state) % 20 == 0 ? "" : "19800620", false);
    q += 8;
    *q++ = "TFYN? "[nextRandom(state) % 6];
    putText(q, 58, kNotes[nextRandom(state) % 8], false);
  }
  return table;
}

const std::string& table() {
  static const std::string bytes = makeTable(kRecords);
  return bytes;
}

// OpenDBF wants a file system; this one serves the table and nothing else.
class TableFileSystem final : public FileSystem {
 public:
  explicit TableFileSystem(const std::string& bytes) : bytes_(bytes) {}
  Result<std::string> ReadWholeFile(const std::string&) override {
    return bytes_;
  }
  // Only the output directory exists.
  Result<FileStatus> Stat(const std::string& path) override {
    return FileStatus{path == "out"};
  }
  Result<FileStatus> LStat(const std::string&) override { return FileStatus{}; }
  Result<std::vector<std::string>> ListDir(const std::string&) override {
    return std::vector<std::string>();
  }
  Error MakeDir(const std::string&) override { return Error(); }
  Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string&) override {
    return std::unique_ptr<ReadableFile>(new MemoryFile(bytes_));
  }
  Result<std::unique_ptr<WritableFile>> CreateForWrite(
      const std::string&) override {
    return std::unique_ptr<WritableFile>(new NullFile());
  }
  Error Replace(const std::string&, const std::string&) override {
    return Error();
  }
  Error Remove(const std::string&) override { return Error(); }
  Error PathNotFoundError(std::string_view, const std::string&) override {
    return Error("not found");
  }
  Error IsDirectoryError(std::string_view, const std::string&) override {
    return Error("is a directory");
  }

 private:
  const std::string& bytes_;
};

DBF open() {
  TableFileSystem fs(table());
  Result<DBF> opened = OpenDBF(fs, "table.dbf");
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
    for (uint32_t i = 0; i < db.Records; ++i) {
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
  TableFileSystem fs(table());
  NullConsole console;
  for (auto _ : state) {
    if (ConvertDBF(fs, console, "t.dbf", "out/t.csv")) std::abort();
  }
  setBytes(state);
}
BENCHMARK(BM_ConvertDBF)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quessel

BENCHMARK_MAIN();
