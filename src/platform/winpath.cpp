#include "winpath.h"

namespace quessel {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsAsciiLetter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

wchar_t UpperAscii(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// Compares `text` with the upper-case ASCII `name`, ignoring ASCII case.
bool EqualsUpper(std::wstring_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (UpperAscii(text[i]) != static_cast<wchar_t>(name[i])) return false;
  }
  return true;
}

// The length of a leading drive name "X:".
size_t DriveLength(std::wstring_view path) {
  return path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == L':' ? 2 : 0;
}

bool IsFullyQualified(std::wstring_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
    return true;
  return DriveLength(path) == 2 && path.size() >= 3 && IsSeparator(path[2]);
}

// The length of the part before the first element: a drive name, or the
// host and share of a network path (not a device path, which never gets
// here). A leading separator belongs to the first element's position.
size_t VolumeLength(std::wstring_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t at = 2;
    for (int part = 0; part < 2; ++part) {
      while (at < path.size() && !IsSeparator(path[at])) ++at;
      if (part == 0 && at < path.size()) ++at;
    }
    return at;
  }
  return DriveLength(path);
}

// The length of the root of a full path as GetFullPathNameW makes it:
// "C:" or "\host\share"; ".." never climbs above it.
size_t RootLength(std::wstring_view full) {
  size_t volume = VolumeLength(full);
  if (volume == 2 && full.size() > 2 && IsSeparator(full[2])) return 3;
  return volume;
}

std::wstring WithVerbatimPrefix(const std::wstring& full) {
  if (IsDevicePath(full)) return full;
  if (full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1])) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

// Puts one element of a path behind the full path `full`, whose first
// `root` units are its root, as the usual path rules would, but with the
// element's text unchanged.
void AppendElement(std::wstring& full, size_t root, std::wstring_view element) {
  if (element.empty() || element == L".") return;
  if (element == L"..") {
    size_t cut = full.size();
    while (cut > root && !IsSeparator(full[cut - 1])) --cut;
    while (cut > root && IsSeparator(full[cut - 1])) --cut;
    full.resize(cut);
    return;
  }
  if (!full.empty() && !IsSeparator(full.back())) full.push_back(L'\\');
  full.append(element);
}

// The full form of a path whose element at `first` and maybe later ones
// must keep their text. Only the part before that element goes through
// `fullPathOf`, which would turn a device name that ends the text into the
// device path \.\CON and drop trailing dots and blanks; the elements from
// there on are put behind it here.
std::wstring VerbatimFullForm(const std::wstring& path, size_t first,
                              FullPathFunction fullPathOf) {
  std::wstring head = path.substr(0, first);
  std::wstring full = fullPathOf(head.empty() ? std::wstring(L".") : head);
  if (full.empty()) return full;
  const size_t root = RootLength(full);
  size_t start = first;
  while (start < path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    AppendElement(full, root,
                  std::wstring_view(path).substr(start, end - start));
    start = end + 1;
  }
  if (IsSeparator(path.back()) && !IsSeparator(full.back()))
    full.push_back(L'\\');
  return full;
}

}  // namespace

EntryKind ClassifyEntry(uint32_t attributes, uint32_t reparseTag,
                        TrailingSeparator trailing) {
  bool surrogate = (attributes & kWinAttributeReparsePoint) != 0 &&
                   (reparseTag & kWinReparseTagNameSurrogate) != 0;
  if (surrogate) {
    return trailing == TrailingSeparator::yes ? EntryKind::resolveTarget
                                              : EntryKind::notDirectory;
  }
  return (attributes & kWinAttributeDirectory) != 0 ? EntryKind::directory
                                                    : EntryKind::notDirectory;
}

bool IsReservedDeviceName(std::wstring_view element) {
  // The device check looks only at what comes before the first dot or
  // colon, with trailing blanks ignored.
  size_t end = 0;
  while (end < element.size() && element[end] != L'.' && element[end] != L':')
    ++end;
  while (end > 0 && element[end - 1] == L' ') --end;
  std::wstring_view stem = element.substr(0, end);
  if (EqualsUpper(stem, "CON") || EqualsUpper(stem, "PRN") ||
      EqualsUpper(stem, "AUX") || EqualsUpper(stem, "NUL") ||
      EqualsUpper(stem, "CONIN$") || EqualsUpper(stem, "CONOUT$")) {
    return true;
  }
  if (stem.size() != 4) return false;
  if (!EqualsUpper(stem.substr(0, 3), "COM") &&
      !EqualsUpper(stem.substr(0, 3), "LPT")) {
    return false;
  }
  wchar_t digit = stem[3];
  // U+00B9, U+00B2 and U+00B3 are the superscript digits one to three.
  return (digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 ||
         digit == 0xB3;
}

bool EndsInDotOrBlank(std::wstring_view element) {
  if (element.empty() || element == L"." || element == L"..") return false;
  return element.back() == L'.' || element.back() == L' ';
}

size_t FirstVerbatimElement(std::wstring_view path) {
  size_t start = VolumeLength(path);
  while (start < path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::wstring_view element = path.substr(start, end - start);
    if (IsReservedDeviceName(element) || EndsInDotOrBlank(element))
      return start;
    start = end + 1;
  }
  return std::wstring_view::npos;
}

bool IsDevicePath(std::wstring_view path) {
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
      (path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3])) {
    return true;
  }
  return path.size() >= 4 && path[0] == L'\\' && path[1] == L'?' &&
         path[2] == L'?' && path[3] == L'\\';
}

std::wstring ApiPathForm(const std::wstring& path,
                         FullPathFunction fullPathOf) {
  if (IsDevicePath(path)) return path;
  std::wstring full;
  size_t verbatim = FirstVerbatimElement(path);
  if (verbatim != std::wstring_view::npos) {
    full = VerbatimFullForm(path, verbatim, fullPathOf);
  } else if (path.size() >= kWinShortPathLimit) {
    full = fullPathOf(path);
  } else if (IsFullyQualified(path)) {
    return path;
  } else {
    // A short relative path can still be long once the current directory
    // is put in front of it.
    full = fullPathOf(path);
    if (full.size() < kWinShortPathLimit) return path;
  }
  if (full.empty()) return path;
  return WithVerbatimPrefix(full);
}

std::wstring ListPattern(std::wstring_view directory) {
  std::wstring pattern(directory);
  if (pattern.empty()) return pattern;
  if (!IsSeparator(pattern.back()) &&
      !(pattern.size() == 2 && DriveLength(pattern) == 2)) {
    pattern.push_back(L'\\');
  }
  pattern.push_back(L'*');
  return pattern;
}

}  // namespace quessel
