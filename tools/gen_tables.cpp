// Writes DBF tables of any size, deterministically from a seed, for the
// demo, the end-to-end tests and the benchmarks.
//
//   quessel-gen table PATH [--records N] [--seed S] [--format dbase3|vfp]
//   quessel-gen tree DIR [--tables N] [--dirs N] [--records N] [--seed S]
//
// dBase III tables carry text, numeric, date and logical fields; Visual
// FoxPro tables add integer and date-time fields and the 263-byte area that
// FoxPro keeps behind the field terminator. About 1% of records are deleted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

struct Field {
  const char* name;
  char type;
  uint8_t length;
  uint8_t decimals;
};

const Field kDbase3Fields[] = {
    {"ID", 'N', 8, 0},     {"NAME", 'C', 30, 0},  {"CITY", 'C', 20, 0},
    {"AMOUNT", 'N', 12, 2}, {"BORN", 'D', 8, 0},   {"ACTIVE", 'L', 1, 0},
    {"NOTE", 'C', 58, 0},
};
const Field kVfpFields[] = {
    {"ID", 'N', 8, 0},      {"NAME", 'C', 30, 0},  {"CITY", 'C', 20, 0},
    {"AMOUNT", 'N', 12, 2}, {"BORN", 'D', 8, 0},   {"ACTIVE", 'L', 1, 0},
    {"NOTE", 'C', 58, 0},   {"QTY", 'I', 4, 0},    {"STAMP", 'T', 8, 0},
};

const char* const kFirst[] = {"Anna", "Ben", "Carla", "Dieter", "Eva",
                              "Frank", "Greta", "Hugo", "Ines", "Jonas"};
const char* const kLast[] = {"Meyer", "Schmidt", "O'Neil", "Smith, Jr.",
                             "Kowalski", "Dubois", "Rossi", "Novak"};
const char* const kCities[] = {"Berlin", "Hamburg", "Wien", "Zurich",
                               "Lyon", "Milano", "Praha", "Krakow"};
const char* const kNotes[] = {
    "",
    "Paid in full",
    "Call back, ask for \"manager\"",
    "Discount 5%, net 30",
    "  leading blanks kept out",
    "Line one\r\nline two",
    "Order #4711; shipped",
    "\\.",
};

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // splitmix64: tiny, fast and identical on every platform.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

 private:
  uint64_t state_;
};

void PutLE16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Left-aligned text padded with blanks, cut to the field's length.
void PutText(unsigned char* p, size_t length, const std::string& text) {
  std::memset(p, ' ', length);
  std::memcpy(p, text.data(), text.size() < length ? text.size() : length);
}
// Right-aligned number padded with blanks, as dBase stores N fields.
void PutNumber(unsigned char* p, size_t length, const std::string& text) {
  std::memset(p, ' ', length);
  size_t n = text.size() < length ? text.size() : length;
  std::memcpy(p + (length - n), text.data(), n);
}

bool WriteTable(const std::string& path, uint32_t records, uint64_t seed,
                bool vfp) {
  const Field* fields = vfp ? kVfpFields : kDbase3Fields;
  size_t count = vfp ? sizeof kVfpFields / sizeof kVfpFields[0]
                     : sizeof kDbase3Fields / sizeof kDbase3Fields[0];
  uint32_t recordSize = 1;
  for (size_t i = 0; i < count; ++i) recordSize += fields[i].length;
  uint32_t headerSize = static_cast<uint32_t>(32 + 32 * count + 1 + (vfp ? 263 : 0));

  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  std::vector<unsigned char> header(headerSize, 0);
  header[0] = vfp ? 0x30 : 0x03;
  header[1] = 124;  // 2024-01-15
  header[2] = 1;
  header[3] = 15;
  PutLE32(&header[4], records);
  PutLE16(&header[8], headerSize);
  PutLE16(&header[10], recordSize);
  uint32_t offset = 1;
  for (size_t i = 0; i < count; ++i) {
    unsigned char* d = &header[32 + 32 * i];
    std::memcpy(d, fields[i].name, std::strlen(fields[i].name));
    d[11] = static_cast<unsigned char>(fields[i].type);
    PutLE32(d + 12, offset);
    d[16] = fields[i].length;
    d[17] = fields[i].decimals;
    offset += fields[i].length;
  }
  header[32 + 32 * count] = 0x0D;
  std::fwrite(header.data(), 1, header.size(), out);

  Random rng(seed);
  std::vector<unsigned char> record(recordSize);
  std::vector<unsigned char> block;
  block.reserve(1 << 16);
  for (uint32_t r = 0; r < records; ++r) {
    unsigned char* p = record.data();
    p[0] = rng.Below(100) == 0 ? '*' : ' ';
    size_t at = 1;
    for (size_t i = 0; i < count; ++i) {
      const Field& f = fields[i];
      unsigned char* q = p + at;
      std::string name = f.name;
      if (name == "ID") {
        PutNumber(q, f.length, std::to_string(r + 1));
      } else if (name == "NAME") {
        PutText(q, f.length, std::string(kFirst[rng.Below(10)]) + " " + kLast[rng.Below(8)]);
      } else if (name == "CITY") {
        PutText(q, f.length, kCities[rng.Below(8)]);
      } else if (name == "AMOUNT") {
        int64_t cents = static_cast<int64_t>(rng.Below(20000000)) - 2000000;
        int64_t whole = cents / 100;
        int64_t frac = cents < 0 ? -(cents % 100) : cents % 100;
        std::string s = (cents < 0 && whole == 0 ? "-" : "") + std::to_string(whole) + "." +
                        (frac < 10 ? "0" : "") + std::to_string(frac);
        PutNumber(q, f.length, s);
      } else if (name == "BORN") {
        if (rng.Below(20) == 0) {
          PutText(q, f.length, "");
        } else {
          char date[9];
          std::snprintf(date, sizeof date, "%04u%02u%02u", 1940 + rng.Below(80),
                        1 + rng.Below(12), 1 + rng.Below(28));
          PutText(q, f.length, date);
        }
      } else if (name == "ACTIVE") {
        const char* values = "TFYN? ";
        q[0] = static_cast<unsigned char>(values[rng.Below(6)]);
      } else if (name == "NOTE") {
        PutText(q, f.length, kNotes[rng.Below(8)]);
      } else if (name == "QTY") {
        PutLE32(q, static_cast<uint32_t>(static_cast<int32_t>(rng.Below(2000000)) - 1000000));
      } else if (name == "STAMP") {
        PutLE32(q, 2440588 + rng.Below(25000));
        PutLE32(q + 4, rng.Below(86400000));
      }
      at += f.length;
    }
    block.insert(block.end(), record.begin(), record.end());
    if (block.size() >= (1 << 16) - recordSize) {
      std::fwrite(block.data(), 1, block.size(), out);
      block.clear();
    }
  }
  block.push_back(0x1A);  // end-of-file marker, as dBase writes it
  std::fwrite(block.data(), 1, block.size(), out);
  bool ok = std::fflush(out) == 0 && !std::ferror(out);
  std::fclose(out);
  return ok;
}

bool MakeDir(const std::string& path) {
  quessel::FileSystem& fs = quessel::RealFileSystem();
  quessel::Error e = fs.MakeDir(path);
  if (!e) return true;
  auto st = fs.Stat(path);
  return st.ok() && st->isDirectory;
}

int Usage() {
  std::fputs(
      "usage: quessel-gen table PATH [--records N] [--seed S] [--format dbase3|vfp]\n"
      "       quessel-gen tree DIR [--tables N] [--dirs N] [--records N] [--seed S]\n"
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
  bool vfp = false;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    if (arg == "--records") records = std::strtoull(next(), nullptr, 10);
    else if (arg == "--seed") seed = std::strtoull(next(), nullptr, 10);
    else if (arg == "--tables") tables = std::strtoull(next(), nullptr, 10);
    else if (arg == "--dirs") dirs = std::strtoull(next(), nullptr, 10);
    else if (arg == "--format") vfp = std::string(next()) == "vfp";
    else return Usage();
  }
  if (records > 0xFFFFFFFFull || dirs == 0) return Usage();
  if (mode == "table") {
    return WriteTable(path, static_cast<uint32_t>(records), seed, vfp) ? 0 : 1;
  }
  if (mode == "tree") {
    if (!MakeDir(path)) {
      std::fprintf(stderr, "cannot create %s\n", path.c_str());
      return 1;
    }
    for (uint64_t d = 0; d < dirs; ++d) {
      char dir[32];
      std::snprintf(dir, sizeof dir, "d%03llu", static_cast<unsigned long long>(d));
      if (!MakeDir(path + "/" + dir)) {
        std::fprintf(stderr, "missing directory %s/%s\n", path.c_str(), dir);
        return 1;
      }
    }
    for (uint64_t t = 0; t < tables; ++t) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/d%03llu/t%05llu.dbf", path.c_str(),
                    static_cast<unsigned long long>(t % dirs),
                    static_cast<unsigned long long>(t));
      if (!WriteTable(name, static_cast<uint32_t>(records), seed + t, t % 2 == 1)) return 1;
    }
    return 0;
  }
  return Usage();
}
