// The path text rules of both styles on arbitrary texts.
#include <cstdint>

#include "fuzz_check.h"
#include "utils.h"

namespace {

// The volume name of `path` with slashes turned into backslashes.
std::string volumeOf(std::string_view path, quessel::PathStyle style) {
  std::string volume(path.substr(0, quessel::VolumeNameLength(path, style)));
  for (char& c : volume) c = c == '/' ? '\\' : c;
  return volume;
}

// Cleaning a cleaned text changes nothing as long as it reads the volume
// name that the original text had. Corners of the Windows rules break
// that, and the product follows the rules there, so those texts are only
// required to be such corners:
// - a path that is nothing but a volume name (not a share) comes back with
//   a "." appended and its slashes kept ("/:" gives "/:.", then "\:.";
//   "\??\c" gives "\??\c.", whose volume name is all of it, then
//   "\??\c..");
// - a rooted result whose first element begins with ":" reads as a drive
//   named "\" ("/../:.\x" gives "\:.\x", then "\:x"): the guard against
//   drive-like results looks only at the text before the first separator;
// - a result that is a leading part of its input is never guarded, even
//   when it reads as a device prefix ("\??\..\??" gives "\??", then
//   "\??.").
void checkSettled(const std::string& clean, const std::string& volumeBefore,
                  quessel::PathStyle style) {
  if (quessel::CleanPath(clean, style) == clean) return;
  FUZZ_CHECK(style == quessel::PathStyle::windows);
  const std::string_view withoutDot(clean.data(), clean.size() - 1);
  const bool bareVolume =
      clean.back() == '.' &&
      quessel::VolumeNameLength(withoutDot, style) == withoutDot.size();
  FUZZ_CHECK(bareVolume || volumeOf(clean, style) != volumeBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quessel;
  if (size == 0) return 0;
  const PathStyle style = (data[0] & 1) ? PathStyle::windows : PathStyle::posix;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = rest.find('\0');
  std::string_view a = rest.substr(0, cut);
  std::string_view b =
      cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  FUZZ_CHECK(VolumeNameLength(a, style) <= a.size());
  if (style == PathStyle::posix) FUZZ_CHECK(VolumeNameLength(a, style) == 0);

  const std::string clean = CleanPath(a, style);
  FUZZ_CHECK(!clean.empty());
  if (VolumeNameLength(a, style) == a.size()) {
    // Nothing after the volume name (or the empty path): a share keeps its
    // text with backslashes, anything else gets a "." appended, slashes
    // and all.
    if (a.size() >= 2 && quessel::IsSeparator(a[0], style) &&
        quessel::IsSeparator(a[1], style)) {
      std::string want(a);
      for (char& c : want) c = c == '/' ? '\\' : c;
      FUZZ_CHECK(clean == want);
    } else {
      FUZZ_CHECK(clean == std::string(a) + ".");
    }
  } else {
    checkSettled(clean, volumeOf(a, style), style);
    if (style == PathStyle::windows)
      FUZZ_CHECK(clean.find('/') == std::string::npos);
  }
  if (style == PathStyle::posix) {
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    FUZZ_CHECK(clean == "/" || clean.back() != '/');
  }

  const std::string joined = JoinPath(a, b, style);
  FUZZ_CHECK(joined.empty() == (a.empty() && b.empty()));
  if (!joined.empty()) {
    checkSettled(joined, volumeOf(a.empty() ? b : a, style), style);
  }

  const std::string base = BaseName(a, style);
  FUZZ_CHECK(!base.empty());
  std::string_view ext = Extension(a, style);
  FUZZ_CHECK(ext.empty() || ext[0] == '.');
  FUZZ_CHECK(ext.size() <= a.size() && a.substr(a.size() - ext.size()) == ext);

  FUZZ_CHECK(!dirName(a, style).empty());
  const std::string csv = OutputName(a, b, style);
  auto endsWith = [](std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
  };
  // An output directory that is a bare device prefix (\??\) swallows the
  // name into its volume name, which cleaning extends with a ".".
  FUZZ_CHECK(
      endsWith(csv, ".csv") ||
      (endsWith(csv, ".csv.") && VolumeNameLength(csv, style) == csv.size()));
  return 0;
}
