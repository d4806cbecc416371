#include "utils.h"

#include <algorithm>

#include "platform/platform.h"

namespace quessel {

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

namespace {

char separatorOf(PathStyle style) {
  return style == PathStyle::windows ? '\\' : '/';
}

// True when `path` begins with `prefix`, letters compared without case and
// any separator matching any separator, and the match ends the path or is
// followed by a separator.
bool hasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSeparator(prefix[i], PathStyle::windows)) {
      if (!IsSeparator(path[i], PathStyle::windows)) return false;
    } else if (UpperASCII(prefix[i]) != UpperASCII(path[i])) {
      return false;
    }
  }
  return path.size() == prefix.size() ||
         IsSeparator(path[prefix.size()], PathStyle::windows);
}

// The index of the `nth` separator at or after `from`, or the path's length
// when there are fewer.
size_t nthSeparator(std::string_view path, size_t from, int nth) {
  for (size_t i = from; i < path.size(); ++i) {
    if (IsSeparator(path[i], PathStyle::windows) && --nth == 0) return i;
  }
  return path.size();
}

bool hasDotDotElement(std::string_view volume) {
  size_t start = 0;
  for (size_t i = 0; i <= volume.size(); ++i) {
    if (i == volume.size() || IsSeparator(volume[i], PathStyle::windows)) {
      if (volume.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

size_t windowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !IsSeparator(path[0], PathStyle::windows)) return 0;
  size_t length;
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") ||
      hasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    if (hasPrefixFold(path.substr(4), "UNC")) {
      length = nthSeparator(path, 8, 2);
    } else {
      length = nthSeparator(path, 4, 1);
    }
  } else if (path.size() >= 2 && IsSeparator(path[1], PathStyle::windows)) {
    length = nthSeparator(path, 2, 2);
  } else {
    return 0;
  }
  // Windows resolves a ".." even inside a share or device name, so such a
  // name is no fixed volume; the text is taken as an ordinary rooted path.
  return hasDotDotElement(path.substr(0, length)) ? 0 : length;
}

// Collects a cleaned path after its volume name, noting whether any byte
// written differs from the input byte at its position.
class CleanWriter {
 public:
  CleanWriter(std::string_view volume, std::string_view input)
      : input_(input), base_(volume.size()) {
    out_.reserve(volume.size() + input.size() + 2);
    out_.append(volume);
  }
  void Put(char c) {
    size_t at = size();
    if (at >= input_.size() || input_[at] != c) changed_ = true;
    out_.push_back(c);
  }
  void Append(std::string_view text) {
    for (char c : text) Put(c);
  }
  // Sizes and positions count from the end of the volume name.
  size_t size() const { return out_.size() - base_; }
  char at(size_t i) const { return out_[base_ + i]; }
  void Truncate(size_t size) { out_.resize(base_ + size); }
  bool changed() const { return changed_; }
  std::string& text() { return out_; }

 private:
  std::string_view input_;
  size_t base_;
  std::string out_;
  bool changed_ = false;
};

// Writes the elements of `rest`, the text after the volume name.
void cleanElements(std::string_view rest, PathStyle style, CleanWriter& out) {
  const char sep = separatorOf(style);
  const bool rooted = !rest.empty() && IsSeparator(rest[0], style);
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
    if (IsSeparator(rest[r], style)) {
      ++r;
      continue;
    }
    size_t end = r;
    while (end < n && !IsSeparator(rest[end], style)) ++end;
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
}

void slashesToBackslashes(std::string& text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
}

}  // namespace

size_t VolumeNameLength(std::string_view path, PathStyle style) {
  return style == PathStyle::windows ? windowsVolumeLength(path) : 0;
}

std::string CleanPath(std::string_view path, PathStyle style) {
  const size_t volumeLength = VolumeNameLength(path, style);
  std::string_view rest = path.substr(volumeLength);
  if (rest.empty()) {
    std::string out(path);
    if (volumeLength > 1 && IsSeparator(path[0], style) &&
        IsSeparator(path[1], style)) {
      slashesToBackslashes(out);
    } else {
      out.push_back('.');
    }
    return out;
  }
  CleanWriter writer(path.substr(0, volumeLength), rest);
  cleanElements(rest, style, writer);
  std::string& out = writer.text();
  if (style == PathStyle::posix) return std::move(out);

  slashesToBackslashes(out);
  // Relative text that cleaning rewrote must not come out reading as a
  // drive ("a/../c:x" is not "c:x") or as a device path ("\a\..\??\c:").
  if (volumeLength == 0 && writer.changed()) {
    const size_t firstSeparator = std::min(out.find('\\'), out.size());
    if (out.find(':') < firstSeparator) {
      out.insert(0, ".\\");
    } else if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' &&
               out[2] == '?') {
      out.insert(0, "\\.");
    }
  }
  return std::move(out);
}

namespace {

// True when POSIX-style `dir` is what CleanPath makes of it: no empty or
// "." element, no separator at the end but in "/" itself, and ".." only in
// a run at the front of a relative path.
bool isCleanPOSIXDir(std::string_view dir) {
  if (dir.empty()) return false;
  if (dir == "/") return true;
  if (dir.back() == '/') return false;
  const bool rooted = dir[0] == '/';
  bool pastDots = rooted;  // ".." may no longer come
  size_t i = rooted ? 1 : 0;
  while (i <= dir.size()) {
    size_t end = dir.find('/', i);
    if (end == std::string_view::npos) end = dir.size();
    std::string_view element = dir.substr(i, end - i);
    if (element.empty() || element == ".") return false;
    if (element == "..") {
      if (pastDots) return false;
    } else {
      pastDots = true;
    }
    i = end + 1;
  }
  return true;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name,
                     PathStyle style) {
  // The walk and the output names join a clean directory and one plain
  // name for every entry; cleaning that text again would change nothing.
  if (style == PathStyle::posix && !name.empty() && name != "." &&
      name != ".." && name.find('/') == std::string_view::npos && dir != "." &&
      isCleanPOSIXDir(dir)) {
    std::string joined;
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir);
    if (dir != "/") joined.push_back('/');
    joined.append(name);
    return joined;
  }
  if (dir.empty() && name.empty()) return std::string();
  if (dir.empty()) return CleanPath(name, style);
  std::string joined;
  joined.reserve(dir.size() + name.size() + 3);
  joined.append(dir);
  const char last = dir.back();
  if (IsSeparator(last, style)) {
    while (!name.empty() && IsSeparator(name[0], style)) name.remove_prefix(1);
    // "\" and "??" must not meet as the device prefix "\??".
    if (style == PathStyle::windows && dir.size() == 1 &&
        name.substr(0, 2) == "??" &&
        (name.size() == 2 || IsSeparator(name[2], style))) {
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
  while (!path.empty() && IsSeparator(path.back(), style)) {
    path.remove_suffix(1);
  }
  path.remove_prefix(VolumeNameLength(path, style));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, separatorOf(style));
  return std::string(path);
}

size_t NameStart(std::string_view path, PathStyle style) {
  const size_t volume = VolumeNameLength(path, style);
  for (size_t i = path.size(); i > volume; --i) {
    if (IsSeparator(path[i - 1], style)) return i;
  }
  return volume;
}

std::string_view Extension(std::string_view path, PathStyle style) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (IsSeparator(c, style)) break;
    if (c == '.') return path.substr(i - 1);
  }
  return std::string_view();
}

std::string dirName(std::string_view path, PathStyle style) {
  const size_t volumeLength = VolumeNameLength(path, style);
  std::string out(path.substr(0, volumeLength));
  slashesToBackslashes(out);
  size_t end = path.size();
  while (end > volumeLength && !IsSeparator(path[end - 1], style)) --end;
  std::string dir =
      CleanPath(path.substr(volumeLength, end - volumeLength), style);
  // Only a drive keeps the "." ("C:." is that drive's working directory);
  // a share or device alone already names its root.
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

std::string dirName(std::string_view path) {
  return dirName(path, NativePathStyle());
}

std::string OutputName(std::string_view file, std::string_view dir) {
  return OutputName(file, dir, NativePathStyle());
}

}  // namespace quessel
