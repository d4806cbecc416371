// The path text rules of both styles on arbitrary texts.
#include <cstdint>

#include "fuzz_check.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quessel;
  if (size == 0) return 0;
  const PathStyle style = (data[0] & 1) ? PathStyle::windows : PathStyle::posix;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = rest.find('\0');
  std::string_view a = rest.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  FUZZ_CHECK(VolumeNameLength(a, style) <= a.size());
  if (style == PathStyle::posix) FUZZ_CHECK(VolumeNameLength(a, style) == 0);

  const std::string clean = CleanPath(a, style);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(CleanPath(clean, style) == clean);  // cleaning is idempotent
  if (style == PathStyle::windows) FUZZ_CHECK(clean.find('/') == std::string::npos);
  if (style == PathStyle::posix) {
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    FUZZ_CHECK(clean == "/" || clean.back() != '/');
  }

  const std::string joined = JoinPath(a, b, style);
  FUZZ_CHECK(joined.empty() == (a.empty() && b.empty()));
  if (!joined.empty()) FUZZ_CHECK(CleanPath(joined, style) == joined);

  const std::string base = BaseName(a, style);
  FUZZ_CHECK(!base.empty());
  std::string_view ext = Extension(a, style);
  FUZZ_CHECK(ext.empty() || ext[0] == '.');
  FUZZ_CHECK(ext.size() <= a.size() && a.substr(a.size() - ext.size()) == ext);

  FUZZ_CHECK(!dirName(a, style).empty());
  const std::string csv = OutputName(a, b, style);
  FUZZ_CHECK(csv.size() >= 4 && csv.compare(csv.size() - 4, 4, ".csv") == 0);
  return 0;
}
