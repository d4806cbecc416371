// Memo text: the companion file (.dbt or .fpt) that holds the text of memo
// fields, which the table itself stores only as block numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbf.h"
#include "platform/platform.h"

namespace quessel {

/// The layouts of memo files.
enum class MemoFormat {
  /// dBase III .dbt: 512-byte blocks, each text ending at a 0x1A byte.
  dBase3,
  /// dBase IV and 7 .dbt: the block size in the file header, each text
  /// behind an 8-byte block header that holds its length.
  dBase4,
  /// FoxPro and Visual FoxPro .fpt: a big-endian block size in the file
  /// header, each block starting with its big-endian type and length.
  foxPro,
};

/// The names of the directory FindCompanion listed last, kept for the
/// tables that follow it there. A cycle converts a directory's tables one
/// after another; listing the directory again for each would make the
/// cycle's cost grow with the square of the directory's size. Belongs to
/// one cycle: what is made in the directory after its listing shows in the
/// next cycle's.
class DirectoryNames {
 public:
  /// The paths in the directory of `path` whose name equals `path`'s but
  /// for the case of ASCII letters, in listing order. Lists the directory
  /// unless it is the one held; one that cannot be listed has no names.
  std::vector<std::string> FoldedMatches(FileSystem& fs,
                                         const std::string& path);

 private:
  std::string directory_;
  bool held_ = false;
  // Each name with its ASCII letters in lower case, sorted by that and
  // then by listing order.
  std::vector<std::pair<std::string, std::string>> names_;
};

/// The path of a file beside `tablePath` with the table's base name and
/// the extension `extension` (lower case, without the dot) in any letter
/// case, or an empty text when there is none. Tries the extension in the
/// letter case of the table's own, then in the other case, and only then
/// looks in the directory's listing (kept in `listed` when given) for a
/// name that differs from those in the case of any ASCII letter, the base
/// name's included.
std::string FindCompanion(FileSystem& fs, const std::string& tablePath,
                          std::string_view extension,
                          DirectoryNames* listed = nullptr);

/// The latest modification time of the memo files (.dbt and .fpt, in any
/// letter case) beside `tablePath`, or nothing when there is none. Made for
/// checks in every cycle: the directory's listing in `listed` tells which
/// names are there, so only those are queried, and the tables of one
/// directory share one listing.
std::optional<int64_t> LatestMemoTime(FileSystem& fs,
                                      const std::string& tablePath,
                                      DirectoryNames& listed);

/// An open memo file. Move-only; the file closes with the object.
///
/// Memos are served from a window of the file that one read fills, so the
/// memos of neighbouring records come from one read and the file is read
/// about once in all. Memory stays within the largest memo the file really
/// holds (twice that for dBase III texts) and the read-ahead: a length or
/// block that reaches past the end of the file fails before anything is
/// allocated for it. Reads wait for locked regions as the table's do (a
/// window that stays locked is then read for each memo's own bytes, so the
/// error comes at the locked memo), and
/// a block that lies past the end is waited for once per open file, as a
/// record the table's header counts before it is written.
class MemoFile {
 public:
  /// Appends the text of the memo that the field bytes `reference` name to
  /// `out`, the reference stored as `how` says (not MemoRef::none).
  /// Block 0 and a blank reference give no text. Fails with "memo <path>:
  /// invalid block reference", "memo <path>: block %d past the end of the
  /// file", "memo <path>: block %d runs past the end of the file", "memo
  /// <path>: block %d: invalid block header" or "memo <path>: %w" with the
  /// platform's read error.
  Error Read(std::string_view reference, MemoRef how, std::string& out);
  /// Appends the text of the memo that `field` (a reference) of the active
  /// record `record`, laid out as DBF::ReadRecordBytes hands it out, names.
  /// A field whose null bit is set in `nullFlags` has no text, and its
  /// memo is not looked up: its reference may be stale. Fails as Read.
  Error ReadField(const DBFField& field, const char* record,
                  NullFlagsField nullFlags, std::string& out);

  const std::string& Path() const { return path_; }
  MemoFormat Format() const { return format_; }

  /// Another reader of the same open memo file, for a thread of its own:
  /// its own window and wait, reading through this one's file, which must
  /// stay open while the other is used.
  MemoFile Share() const;

  /// Sets how many bytes one read asks for at least (default 64 KiB), and
  /// forgets what was read.
  void SetReadAhead(size_t bytes) {
    readAhead_ = bytes < 1 ? 1 : bytes;
    window_ = std::vector<char>();
    windowSize_ = 0;
    windowEnded_ = false;
  }
  /// The bytes the window holds now, which bounds the memory kept.
  size_t WindowCapacity() const { return window_.size(); }

 private:
  friend Result<MemoFile> OpenMemoFile(FileSystem& fs,
                                       const std::string& tablePath,
                                       TableFamily family,
                                       DirectoryNames* listed);
  // Whether the bytes fetch is asked for are ones the table or the memo
  // file claims to exist (a block, a stored length), so that they are
  // checked before memory is taken for them and waited for when the file
  // ends before them; or bytes that may simply lie past its end.
  enum class Growth { wait, end };
  // Makes at least `need` bytes at `offset` readable at `bytes`, as many as
  // the file holds: `got` tells how many the window holds from `offset`,
  // which may be more than `need`. Bytes already in the window are kept,
  // not read again.
  Error fetch(uint64_t offset, size_t need, Growth growth, const char*& bytes,
              size_t& got);
  // True when the file holds the byte before `end`, after waiting for it
  // when `growth` says so.
  Result<bool> holds(uint64_t end, Growth growth);
  Error readDBase3(uint64_t block, uint64_t offset, std::string& out);
  Error blockError(const char* what, uint64_t block) const;

  std::unique_ptr<ReadableFile> file_;
  std::string path_;
  MemoFormat format_ = MemoFormat::dBase3;
  uint32_t blockSize_ = 512;
  // A window of the file, so that the memos of neighbouring records come
  // from one read; it grows only for a memo longer than the read-ahead.
  std::vector<char> window_;
  uint64_t windowStart_ = 0;
  size_t windowSize_ = 0;
  // The last read of the window met the end of the file.
  bool windowEnded_ = false;
  // A range of the file whose window read stayed locked after the wait;
  // reads within it ask only for the bytes wanted, without waiting.
  uint64_t lockedStart_ = 0;
  uint64_t lockedEnd_ = 0;
  size_t readAhead_ = 64 * 1024;
  // What is left of the wait for blocks that the table refers to before
  // they are written.
  uint32_t growthBudgetMs_ = kReadWaitMs;
};

/// Opens the memo file of the table at `tablePath` of `family`: its .fpt
/// (FoxPro and Visual FoxPro tables) or .dbt (all others), else the other
/// of the two. A .dbt of a dBase III table holds texts that end at 0x1A;
/// one of a dBase IV or 7 table, blocks with a header. Fails with "memo <path>:
/// file not found" (naming the file looked for first), "memo <path>: %w" with
/// the platform's open or read error, or "memo <path>: invalid block size %d".
Result<MemoFile> OpenMemoFile(FileSystem& fs, const std::string& tablePath,
                              TableFamily family,
                              DirectoryNames* listed = nullptr);

}  // namespace quessel
