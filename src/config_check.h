// `quessel --check`: the configuration and what a run would do with it,
// told without writing anything anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quessel {

/// Loads `file` as the start loads it. When it cannot be loaded, writes the
/// start's "panic: " report to `errors`, then where the error lies
/// ("<file>:<line>:<column>: <error>" for a syntax error, columns counted
/// in characters; "<file>:<line>: <error>" for a key's value) and, for a
/// byte-order mark, a line that says how to save the file without one;
/// returns 2. Else prints on `out` each member that selects no setting
/// (`unknown key "<name>"`, with ` (did you mean "<key>"?)` when a key is
/// within two edits), the banner's settings lines, an error line for an
/// output directory or state folder that could not be made, one line per
/// folder that cannot be listed ("ERROR: list <folder>: <error>") and one
/// per table ("<table>: convert", "<table>: up to date", "<table>: shares
/// <csv> with <table>", "<table>: cannot be read: <error>", the error its
/// conversion would print, from its header), and the summary line "Tables:
/// <n>; to convert: <n>; up to date: <n>; sharing a CSV: <n>; errors: <n>".
/// Returns 3 when anything would fail or tables share a CSV, else 0.
/// Only reads: nothing is made, written or removed.
int RunCheck(FileSystem& fs, Console& out,
             const std::function<void(std::string_view)>& errors,
             const std::string& file);

/// The edits (insertions, deletions, substitutions of one byte, ASCII
/// letter case ignored) that make `a` into `b`.
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace quessel
