// dbf-check: opens DBF tables with the service's reader and reads every
// record, printing one line per table:
//   <path>: fields <n>, records <n>, active <n>, deleted <n>
// or, when the table cannot be opened or a record cannot be read,
//   <path>: fields <n>, records <n>, active <n>, deleted <n>, record <k>:
//   <error> <path>: <error>
// With --dump, every active record follows as its texts joined by " | ".
// Table errors are results, not failures: the exit status is 0 unless the
// arguments are wrong.

#include <cstring>
#include <string>
#include <vector>

#include "dbf.h"
#include "decimal.h"

namespace {

using quessel::AppendDecimalUnsigned;

void check(const std::string& path, bool dump) {
  quessel::Console& out = quessel::StandardOutput();
  auto table = quessel::OpenDBF(quessel::RealFileSystem(), path);
  if (!table.ok()) {
    out.WriteLine(path + ": " + table.error().Text());
    return;
  }
  uint64_t active = 0, deleted = 0;
  quessel::DBFRecord record;
  quessel::Error failure;
  uint32_t failed = 0;
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < table->Records(); ++i) {
    if (quessel::Error e = table->ReadRecord(i, record)) {
      failure = e;
      failed = i + 1;
      break;
    }
    if (record.deleted) {
      ++deleted;
      continue;
    }
    ++active;
    if (dump) {
      std::string line;
      for (size_t f = 0; f < record.texts.size(); ++f) {
        if (f > 0) line += " | ";
        line += record.texts[f];
      }
      lines.push_back(std::move(line));
    }
  }
  std::string line = path + ": fields ";
  AppendDecimalUnsigned(line, table->Fields().size());
  line += ", records ";
  AppendDecimalUnsigned(line, table->Records());
  line += ", active ";
  AppendDecimalUnsigned(line, active);
  line += ", deleted ";
  AppendDecimalUnsigned(line, deleted);
  if (failure) {
    line += ", record ";
    AppendDecimalUnsigned(line, failed);
    line += ": " + failure.Text();
  }
  out.WriteLine(line);
  if (dump) {
    std::string names;
    for (size_t f = 0; f < table->Fields().size(); ++f) {
      if (f > 0) names += " | ";
      const quessel::DBFField& field = table->Fields()[f];
      names += field.Name + "(" + static_cast<char>(field.Type) + ")";
    }
    out.WriteLine("  " + names);
    for (const std::string& l : lines) out.WriteLine("  " + l);
  }
  table->Close();
}

}  // namespace

int main(int argc, char** argv) {
  bool dump = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0) {
      dump = true;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    quessel::WriteStandardError("usage: dbf-check [--dump] TABLE...\n");
    return 2;
  }
  for (const std::string& path : paths) check(path, dump);
  return 0;
}
