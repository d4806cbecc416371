#include "winpath.h"

namespace quessel {

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isAsciiLetter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

wchar_t upperAscii(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// Compares `text` with the upper-case ASCII `name`, ignoring ASCII case.
bool equalsUpper(std::wstring_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (upperAscii(text[i]) != static_cast<wchar_t>(name[i])) return false;
  }
  return true;
}

// The length of a leading drive name "X:".
size_t driveLength(std::wstring_view path) {
  return path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == L':' ? 2 : 0;
}

bool isFullyQualified(std::wstring_view path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]))
    return true;
  return driveLength(path) == 2 && path.size() >= 3 && isSeparator(path[2]);
}

// The length of the part before the first element: a drive name, or the
// host and share of a network path (not a device path, which never gets
// here). A leading separator belongs to the first element's position.
size_t volumeLength(std::wstring_view path) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    size_t at = 2;
    for (int part = 0; part < 2; ++part) {
      while (at < path.size() && !isSeparator(path[at])) ++at;
      if (part == 0 && at < path.size()) ++at;
    }
    return at;
  }
  return driveLength(path);
}

// The length of the root of a full path as GetFullPathNameW makes it:
// "C:" or "\host\share"; ".." never climbs above it.
size_t rootLength(std::wstring_view full) {
  size_t volume = volumeLength(full);
  if (volume == 2 && full.size() > 2 && isSeparator(full[2])) return 3;
  return volume;
}

std::wstring withVerbatimPrefix(const std::wstring& full) {
  if (IsDevicePath(full)) return full;
  if (full.size() >= 2 && isSeparator(full[0]) && isSeparator(full[1])) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

// Puts one element of a path behind the full path `full`, whose first
// `root` units are its root, as the usual path rules would, but with the
// element's text unchanged.
void appendElement(std::wstring& full, size_t root, std::wstring_view element) {
  if (element.empty() || element == L".") return;
  if (element == L"..") {
    size_t cut = full.size();
    while (cut > root && !isSeparator(full[cut - 1])) --cut;
    while (cut > root && isSeparator(full[cut - 1])) --cut;
    full.resize(cut);
    return;
  }
  if (!full.empty() && !isSeparator(full.back())) full.push_back(L'\\');
  full.append(element);
}

// The full form of a path whose element at `first` and maybe later ones
// must keep their text. Only the part before that element goes through
// `fullPathOf`, which would turn a device name that ends the text into the
// device path \.\CON and drop trailing dots and blanks; the elements from
// there on are put behind it here.
std::wstring verbatimFullForm(const std::wstring& path, size_t first,
                              FullPathFunction fullPathOf) {
  std::wstring head = path.substr(0, first);
  std::wstring full = fullPathOf(head.empty() ? std::wstring(L".") : head);
  if (full.empty()) return full;
  const size_t root = rootLength(full);
  size_t start = first;
  while (start < path.size()) {
    size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    appendElement(full, root,
                  std::wstring_view(path).substr(start, end - start));
    start = end + 1;
  }
  if (isSeparator(path.back()) && !isSeparator(full.back()))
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

OpenedEntry ClassifyOpenedEntry(uint32_t attributes, uint32_t reparseTag) {
  if ((attributes & kWinAttributeReparsePoint) == 0) return OpenedEntry::plain;
  return (reparseTag & kWinReparseTagNameSurrogate) != 0
             ? OpenedEntry::link
             : OpenedEntry::filtered;
}

bool IsReservedDeviceName(std::wstring_view element) {
  // The device check looks only at what comes before the first dot or
  // colon, with trailing blanks ignored.
  size_t end = 0;
  while (end < element.size() && element[end] != L'.' && element[end] != L':')
    ++end;
  while (end > 0 && element[end - 1] == L' ') --end;
  std::wstring_view stem = element.substr(0, end);
  if (equalsUpper(stem, "CON") || equalsUpper(stem, "PRN") ||
      equalsUpper(stem, "AUX") || equalsUpper(stem, "NUL") ||
      equalsUpper(stem, "CONIN$") || equalsUpper(stem, "CONOUT$")) {
    return true;
  }
  if (stem.size() != 4) return false;
  if (!equalsUpper(stem.substr(0, 3), "COM") &&
      !equalsUpper(stem.substr(0, 3), "LPT")) {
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
  size_t start = volumeLength(path);
  while (start < path.size()) {
    size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::wstring_view element = path.substr(start, end - start);
    if (IsReservedDeviceName(element) || EndsInDotOrBlank(element))
      return start;
    start = end + 1;
  }
  return std::wstring_view::npos;
}

bool IsDevicePath(std::wstring_view path) {
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
      (path[2] == L'?' || path[2] == L'.') && isSeparator(path[3])) {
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
    full = verbatimFullForm(path, verbatim, fullPathOf);
  } else if (path.size() >= kWinShortPathLimit) {
    full = fullPathOf(path);
  } else if (isFullyQualified(path)) {
    return path;
  } else {
    // A short relative path can still be long once the current directory
    // is put in front of it.
    full = fullPathOf(path);
    if (full.size() < kWinShortPathLimit) return path;
  }
  if (full.empty()) return path;
  return withVerbatimPrefix(full);
}

std::wstring ListPattern(std::wstring_view directory) {
  std::wstring pattern(directory);
  if (pattern.empty()) return pattern;
  if (!isSeparator(pattern.back()) &&
      !(pattern.size() == 2 && driveLength(pattern) == 2)) {
    pattern.push_back(L'\\');
  }
  pattern.push_back(L'*');
  return pattern;
}

}  // namespace quessel
