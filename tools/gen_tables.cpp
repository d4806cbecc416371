// Writes DBF tables of any size, deterministically from a seed, for the
// demo, the end-to-end tests and the benchmarks.
//
//   quessel-gen table PATH [--records N] [--seed S] [--format dbase3|vfp]
//   quessel-gen tree DIR [--tables N] [--dirs N] [--records N] [--seed S]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "directories.h"
#include "platform/platform.h"
#include "table_generator.h"

namespace {

using quessel::gen::Format;
using quessel::gen::TableGenerator;

// Reports a failure to open through perror, but a later write failure only through the returned
// false.
bool WriteTable(const std::string& path, uint32_t records, uint64_t seed,
                Format format) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  TableGenerator gen(records, seed, format);
  std::fwrite(gen.Header().data(), 1, gen.Header().size(), out);
  // Records go out in blocks of about 64 KiB, so a table of any size needs
  // no more memory than that.
  const size_t perBlock = (size_t{1} << 16) / gen.RecordSize() + 1;
  // A 138-byte dBase III record gives perBlock = 65536 / 138 + 1 = 475, a 65550-byte buffer; a
  // 150-byte FoxPro record gives 437 and the same size.
  std::vector<unsigned char> block(perBlock * gen.RecordSize());
  for (uint32_t done = 0; done < records;) {
    // The last block takes only the records still missing, so exactly `records` are written.
    size_t n = records - done < perBlock ? records - done : perBlock;
    for (size_t r = 0; r < n; ++r) gen.NextRecord(&block[r * gen.RecordSize()]);
    std::fwrite(block.data(), 1, n * gen.RecordSize(), out);
    done += static_cast<uint32_t>(n);
  }
  std::fputc(0x1A, out);  // end-of-file marker, as dBase writes it
  // Flushing before the error check lets a failure in any earlier fwrite or fputc show up here.
  bool ok = std::fflush(out) == 0 && !std::ferror(out);
  std::fclose(out);
  return ok;
}

bool MakeDir(const std::string& path) {
  if (quessel::Error e =
          quessel::MakeDirectories(quessel::RealFileSystem(), path)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return false;
  }
  return true;
}

int Usage() {
  std::fputs(
      "usage: quessel-gen table PATH [--records N] [--seed S] [--format "
      "dbase3|vfp]\n"
      "       quessel-gen tree DIR [--tables N] [--dirs N] [--records N] "
      "[--seed S]\n"
      "  tree writes DIR/dNNN/tNNNNN.dbf, odd tables in the FoxPro format\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string mode = argv[1];
  std::string path = argv[2];
  uint64_t records = 100, seed = 1, tables = 100, dirs = 10;
  Format format = Format::dbase3;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    // A flag given last reads "0", as does non-numeric text through strtoull.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    if (arg == "--records")
      records = std::strtoull(next(), nullptr, 10);
    else if (arg == "--seed")
      seed = std::strtoull(next(), nullptr, 10);
    else if (arg == "--tables")
      tables = std::strtoull(next(), nullptr, 10);
    else if (arg == "--dirs")
      dirs = std::strtoull(next(), nullptr, 10);
    else if (arg == "--format")
      format = std::string(next()) == "vfp" ? Format::vfp : Format::dbase3;
    else
      return Usage();
  }
  // The header holds the record count in four bytes; zero directories is refused because tables
  // are spread with t % dirs.
  if (records > 0xFFFFFFFFull || dirs == 0) return Usage();
  const auto count = static_cast<uint32_t>(records);
  if (mode == "table") return WriteTable(path, count, seed, format) ? 0 : 1;
  if (mode != "tree") return Usage();
  for (uint64_t d = 0; d < dirs; ++d) {
    char dir[32];
    std::snprintf(dir, sizeof dir, "/d%03llu",
                  static_cast<unsigned long long>(d));
    if (!MakeDir(path + dir)) return 1;
  }
  for (uint64_t t = 0; t < tables; ++t) {
    char name[64];
    // Round-robin placement: with 10 directories, table 23 becomes /d003/t00023.dbf.
    std::snprintf(name, sizeof name, "/d%03llu/t%05llu.dbf",
                  static_cast<unsigned long long>(t % dirs),
                  static_cast<unsigned long long>(t));
    // Here the format alternates and --format is ignored; seed + t gives each table its own yet
    // reproducible records.
    Format f = t % 2 == 1 ? Format::vfp : Format::dbase3;
    if (!WriteTable(path + name, count, seed + t, f)) return 1;
  }
  return 0;
}
