#include "utils.h"

namespace quessel {

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

char separatorOf(PathStyle style) {
  return style == PathStyle::windows ? '\\' : '/';
}

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when `path` begins with `prefix`, letters compared without case and
// any separator matching any separator, and the match ends the path or is
// followed by a separator.
bool hasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isSeparator(prefix[i], PathStyle::windows)) {
      if (!isSeparator(path[i], PathStyle::windows)) return false;
    } else if (asciiUpper(prefix[i]) != asciiUpper(path[i])) {
      return false;
    }
  }
  return path.size() == prefix.size() ||
         isSeparator(path[prefix.size()], PathStyle::windows);
}

// The index of the `nth` separator at or after `from`, or the path's length
// when there are fewer.
size_t nthSeparator(std::string_view path, size_t from, int nth) {
  for (size_t i = from; i < path.size(); ++i) {
    if (isSeparator(path[i], PathStyle::windows) && --nth == 0) return i;
  }
  return path.size();
}

bool hasDotDotElement(std::string_view volume) {
  size_t start = 0;
  for (size_t i = 0; i <= volume.size(); ++i) {
    if (i == volume.size() || isSeparator(volume[i], PathStyle::windows)) {
      if (volume.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

size_t windowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !isSeparator(path[0], PathStyle::windows)) return 0;
  size_t length;
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") ||
      hasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    if (hasPrefixFold(path.substr(4), "UNC")) {
      length = nthSeparator(path, 8, 2);
    } else {
      length = nthSeparator(path, 4, 1);
    }
  } else if (path.size() >= 2 && isSeparator(path[1], PathStyle::windows)) {
    length = nthSeparator(path, 2, 2);
  } else {
    return 0;
  }
  // A share or device named ".." would let cleaning climb above the volume,
  // so such text is read as an ordinary rooted path.
  return hasDotDotElement(path.substr(0, length)) ? 0 : length;
}

// Builds a cleaned path in place over the text it was made from, noting
// whether any byte written differs from the input byte at its position.
class CleanWriter {
 public:
  explicit CleanWriter(std::string_view input) : input_(input) {
    out_.reserve(input.size() + 2);
  }
  void Put(char c) {
    size_t at = out_.size();
    if (at >= input_.size() || input_[at] != c) changed_ = true;
    out_.push_back(c);
  }
  void Append(std::string_view text) {
    for (char c : text) Put(c);
  }
  void Truncate(size_t size) { out_.resize(size); }
  size_t size() const { return out_.size(); }
  char at(size_t i) const { return out_[i]; }
  bool changed() const { return changed_; }
  std::string& text() { return out_; }

 private:
  std::string_view input_;
  std::string out_;
  bool changed_ = false;
};

// Cleans `rest`, the text after a volume name, without the volume.
std::string cleanRest(std::string_view rest, PathStyle style,
                      bool* changed) {
  const char sep = separatorOf(style);
  const bool rooted = !rest.empty() && isSeparator(rest[0], style);
  CleanWriter out(rest);
  // Output before `floor` is the root or ".." elements kept at the front,
  // which a later ".." must not remove.
  size_t floor = 0;
  if (rooted) {
    out.Put(sep);
    floor = 1;
  }
  size_t r = 0;
  const size_t n = rest.size();
  while (r < n) {
    if (isSeparator(rest[r], style)) {
      ++r;
      continue;
    }
    size_t end = r;
    while (end < n && !isSeparator(rest[end], style)) ++end;
    std::string_view element = rest.substr(r, end - r);
    r = end;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out.at(w) != sep) --w;
        out.Truncate(w);
      } else if (!rooted) {
        if (out.size() > 0) out.Put(sep);
        out.Append("..");
        floor = out.size();
      }
      continue;
    }
    if (out.size() != (rooted ? 1u : 0u)) out.Put(sep);
    out.Append(element);
  }
  if (out.size() == 0) out.Put('.');
  *changed = out.changed();
  return std::move(out.text());
}

}  // namespace

size_t VolumeNameLength(std::string_view path, PathStyle style) {
  return style == PathStyle::windows ? windowsVolumeLength(path) : 0;
}

std::string CleanPath(std::string_view path, PathStyle style) {
  const size_t volumeLength = VolumeNameLength(path, style);
  std::string_view rest = path.substr(volumeLength);
  if (rest.empty()) {
    if (volumeLength > 1 && isSeparator(path[0], style) &&
        isSeparator(path[1], style)) {
      std::string out(path);
      for (char& c : out) {
        if (c == '/') c = '\\';
      }
      return out;
    }
    std::string out(path);
    out.push_back('.');
    return out;
  }
  bool changed = false;
  std::string body = cleanRest(rest, style, &changed);
  if (style == PathStyle::posix) return body;

  std::string out;
  out.reserve(volumeLength + body.size() + 2);
  out.append(path.substr(0, volumeLength));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  // Relative text that cleaning rewrote must not come out reading as a
  // drive ("a/../c:x" is not "c:x") or as a device path ("\a\..\??\c:").
  if (volumeLength == 0 && changed) {
    size_t firstSeparator = 0;
    while (firstSeparator < body.size() && body[firstSeparator] != '\\') {
      ++firstSeparator;
    }
    if (body.find(':') < firstSeparator) {
      out.append(".\\");
    } else if (body.size() >= 3 && body[0] == '\\' && body[1] == '?' &&
               body[2] == '?') {
      out.append("\\.");
    }
  }
  out.append(body);
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name,
                     PathStyle style) {
  if (dir.empty() && name.empty()) return std::string();
  if (dir.empty()) return CleanPath(name, style);
  std::string joined;
  joined.reserve(dir.size() + name.size() + 3);
  joined.append(dir);
  const char last = dir.back();
  if (isSeparator(last, style)) {
    while (!name.empty() && isSeparator(name[0], style)) name.remove_prefix(1);
    // "\" and "??" must not meet as the device prefix "\??".
    if (style == PathStyle::windows && dir.size() == 1 &&
        name.substr(0, 2) == "??" &&
        (name.size() == 2 || isSeparator(name[2], style))) {
      joined.append(".\\");
    }
  } else if (!(style == PathStyle::windows && last == ':')) {
    joined.push_back(separatorOf(style));
  }
  joined.append(name);
  return CleanPath(joined, style);
}

std::string BaseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back(), style)) {
    path.remove_suffix(1);
  }
  path.remove_prefix(VolumeNameLength(path, style));
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, separatorOf(style));
  return std::string(path);
}

std::string_view Extension(std::string_view path, PathStyle style) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (isSeparator(c, style)) break;
    if (c == '.') return path.substr(i - 1);
  }
  return std::string_view();
}

std::string dirName(std::string_view path, PathStyle style) {
  const size_t volumeLength = VolumeNameLength(path, style);
  std::string out(path.substr(0, volumeLength));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  size_t end = path.size();
  while (end > volumeLength && !isSeparator(path[end - 1], style)) --end;
  std::string dir = CleanPath(path.substr(volumeLength, end - volumeLength),
                              style);
  // A share or device root is written without the "." that would follow a
  // drive ("C:." is the drive's working directory, "\\srv\share" its root).
  if (dir == "." && volumeLength > 2) return out;
  out.append(dir);
  return out;
}

std::string OutputName(std::string_view file, std::string_view dir,
                       PathStyle style) {
  std::string name = BaseName(file, style);
  name.resize(name.size() - Extension(name, style).size());
  name.append(".csv");
  return JoinPath(dir, name, style);
}

}  // namespace quessel
