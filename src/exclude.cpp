#include "exclude.h"

#include <algorithm>

#include "utils.h"

namespace quessel {

namespace {

// The pattern with every separator of `style` written as '/'.
std::string withSlashes(std::string_view pattern, PathStyle style) {
  std::string out(pattern);
  for (char& c : out) {
    if (IsSeparator(c, style)) c = '/';
  }
  return out;
}

// Bytes of the UTF-8 character at the start of `text`: a lead byte and the
// continuation bytes after it, so '?' takes a whole character of a name.
size_t characterLength(std::string_view text) {
  size_t n = 1;
  if (static_cast<unsigned char>(text[0]) >= 0xC0) {
    while (n < text.size() && n < 4 &&
           (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
      ++n;
    }
  }
  return n;
}

// One name against one pattern element (already in lower case). Stars are
// matched by going back to the last one, which needs no recursion.
bool matchName(std::string_view pattern, std::string_view name) {
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string_view::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += characterLength(name.substr(n));
    } else if (p < pattern.size() && pattern[p] == LowerASCII(name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP;
      n = starN += characterLength(name.substr(starN));
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The elements against a relative path in one pass over its names, with
// the set of pattern positions reached so far: "**" keeps its position
// while it takes a folder, so a pattern of many of them costs the product
// of the two lengths rather than a try of every way to split the path.
bool matchPath(const std::vector<std::string>& elements,
               std::string_view path) {
  const size_t count = elements.size();
  // reached[i]: the names so far match the first i elements.
  std::vector<char> reached(count + 1, 0);
  std::vector<char> next(count + 1, 0);
  const auto passStars = [&](std::vector<char>& states) {
    for (size_t i = 0; i < count; ++i) {
      if (states[i] && elements[i] == "**") states[i + 1] = 1;
    }
  };
  reached[0] = 1;
  passStars(reached);
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
      if (!reached[i]) continue;
      if (elements[i] == "**") {
        next[i] = 1;
        any = true;
      } else if (matchName(elements[i], name)) {
        next[i + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    passStars(next);
    reached.swap(next);
    start = end + 1;
  }
  return reached[count] != 0;
}

}  // namespace

Error ExcludePatterns::Check(std::string_view pattern, PathStyle style) {
  const Error invalid = Errorf("invalid exclude pattern \"%s\"", pattern);
  if (VolumeNameLength(pattern, PathStyle::windows) > 0) return invalid;
  const std::string slashed = withSlashes(pattern, style);
  bool named = false;
  size_t start = 0;
  while (start <= slashed.size()) {
    size_t end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    const std::string_view element =
        std::string_view(slashed).substr(start, end - start);
    if (element == "..") return invalid;
    if (!element.empty() && element != ".") named = true;
    start = end + 1;
  }
  return named ? Error() : invalid;
}

ExcludePatterns::ExcludePatterns(const std::vector<std::string>& patterns,
                                 PathStyle style) {
  for (const std::string& text : patterns) {
    std::string slashed = withSlashes(text, style);
    Pattern pattern;
    while (!slashed.empty() && slashed.back() == '/') {
      pattern.foldersOnly = true;
      slashed.pop_back();
    }
    pattern.anchored = slashed.find('/') != std::string::npos;
    size_t start = 0;
    while (start <= slashed.size()) {
      size_t end = slashed.find('/', start);
      if (end == std::string::npos) end = slashed.size();
      std::string element = slashed.substr(start, end - start);
      // Repeated separators and "." name no folder of their own.
      if (!element.empty() && element != ".") {
        for (char& c : element) c = LowerASCII(c);
        pattern.elements.push_back(std::move(element));
      }
      start = end + 1;
    }
    if (!pattern.elements.empty()) patterns_.push_back(std::move(pattern));
  }
}

bool ExcludePatterns::Excludes(std::string_view relative,
                               bool isDirectory) const {
  const size_t slash = relative.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (const Pattern& pattern : patterns_) {
    if (pattern.foldersOnly && !isDirectory) continue;
    const bool matched = pattern.anchored
                             ? matchPath(pattern.elements, relative)
                             : pattern.elements.size() == 1 &&
                                   matchName(pattern.elements[0], name);
    if (matched) return true;
  }
  return false;
}

}  // namespace quessel
