#include "output_paths.h"

#include "utils.h"

namespace quessel {

OutputPaths::OutputPaths(std::string_view watchDir, std::string_view outputDir,
                         bool tree, PathStyle style)
    : outputDir_(outputDir), tree_(tree), style_(style) {
  if (!tree_) return;
  // Joined as the walk joins its first names, so the prefix is exactly the
  // text before them whatever the setting looks like ("." gives none,
  // "C:" no separator, "data/" one backslash).
  const std::string probe = JoinPath(watchDir, "\x01", style);
  prefix_ = probe.substr(0, probe.size() - 1);
  lastOutputFolder_ = outputDir_;
}

std::string_view OutputPaths::Folder(std::string_view table) const {
  if (!tree_ || table.size() <= prefix_.size() ||
      table.compare(0, prefix_.size(), prefix_) != 0) {
    return {};
  }
  std::string_view rest = table.substr(prefix_.size());
  size_t end = rest.size();
  while (end > 0 && !IsSeparator(rest[end - 1], style_)) --end;
  if (end == 0) return {};
  return rest.substr(0, end - 1);
}

std::string OutputPaths::For(std::string_view table) {
  if (!tree_) return OutputName(table, outputDir_, style_);
  const std::string_view folder = Folder(table);
  if (folder != lastFolder_) {
    lastFolder_.assign(folder);
    lastOutputFolder_ =
        folder.empty() ? outputDir_ : JoinPath(outputDir_, folder, style_);
  }
  return OutputName(table, lastOutputFolder_, style_);
}

}  // namespace quessel
