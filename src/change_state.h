// What a table's CSV held after its last conversion, as one 64-bit
// fingerprint per written record, kept in the state folder so that the next
// conversion can tell which records changed. Read and written as a stream:
// memory does not follow the table's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "csv.h"
#include "platform/platform.h"

namespace quessel {

/// A 64-bit fingerprint of a CSV line's bytes (the same on every target).
uint64_t LineFingerprint(std::string_view line);

/// One written record: its index in the table (from 0) and its line's
/// fingerprint.
struct RecordFingerprint {
  uint32_t index = 0;
  uint64_t line = 0;
};

/// What the whole CSV was made with: a fingerprint of the settings that
/// shape its bytes and one of its header line. Either differing means that
/// no record's fingerprint can be compared.
struct StateShape {
  uint64_t settings = 0;
  uint64_t header = 0;
  bool operator==(const StateShape& other) const {
    return settings == other.settings && header == other.header;
  }
};

/// The stored state of one table, read front to back.
class ChangeStateReader {
 public:
  /// Opens the state at `path`. A missing state, one that cannot be read or
  /// one whose size does not match what it says it holds gives none: the
  /// table's changes start anew.
  static std::optional<ChangeStateReader> Open(FileSystem& fs,
                                               const std::string& path);

  const StateShape& Shape() const { return shape_; }
  /// The number of the last change file that the state accounts for.
  uint64_t Sequence() const { return sequence_; }

  /// The next written record in index order; false after the last one, or
  /// when a read fails (Failure()).
  /// Inline for the common case: an entry held, and written.
  bool Next(RecordFingerprint& record) {
    if (pos_ < held_) {
      uint64_t line;
      std::memcpy(&line, buffer_.get() + pos_, sizeof line);
      if (line != 0) {
        pos_ += sizeof line;
        --left_;
        record.index = next_++;
        record.line = line;
        return true;
      }
    }
    return nextSlow(record);
  }
  const Error& Failure() const { return failure_; }

 private:
  ChangeStateReader() = default;
  bool fill();
  bool nextSlow(RecordFingerprint& record);

  std::unique_ptr<ReadableFile> file_;
  std::string path_;
  StateShape shape_;
  uint64_t sequence_ = 0;
  uint64_t left_ = 0;    // entries not yet read
  uint32_t next_ = 0;    // the index of the next entry
  uint64_t offset_ = 0;  // of the next read
  std::unique_ptr<char[]> buffer_;
  size_t held_ = 0;
  size_t pos_ = 0;
  Error failure_;
};

/// A new state, written to a temporary file beside `path` and put in place
/// by Commit.
class ChangeStateWriter {
 public:
  /// Creates the temporary file (and the state folder). Fails with
  /// "write change state <path>: ..." texts of the file system.
  static Result<std::unique_ptr<ChangeStateWriter>> Create(
      FileSystem& fs, const std::string& path, const StateShape& shape);
  ~ChangeStateWriter();

  /// Adds a record; records come in index order. A failure shows at Commit.
  void Add(const RecordFingerprint& record) {
    char* room = count_ == record.index && record.line != 0
                     ? out_.Reserve(sizeof record.line)
                     : nullptr;
    if (room == nullptr) return addSlow(record);
    std::memcpy(room, &record.line, sizeof record.line);
    out_.Commit(sizeof record.line);
    ++count_;
  }
  /// Completes, syncs and puts the state in place of the old one, as the
  /// state after change file `sequence`.
  Error Commit(uint64_t sequence);
  /// Throws the new state away; the old one stays.
  void Discard();

 private:
  ChangeStateWriter(FileSystem& fs, std::string path, TemporaryFile file);
  void addSlow(const RecordFingerprint& record);
  void put(uint64_t line);

  FileSystem& fs_;
  std::string path_;
  TemporaryFile file_;
  OutputBuffer out_;
  uint64_t count_ = 0;
  bool open_ = true;
};

/// The sequence numbers of one table's change files: the last one given,
/// kept in a small file of the state folder.
class ChangeSequence {
 public:
  ChangeSequence(FileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}
  /// The last number given; 0 when none is kept.
  uint64_t Kept() const;
  /// The next number: one past both the last one kept and the highest of
  /// the change files `folder` still holds. Removes the temporary files
  /// that killed writers left in `folder` on the way.
  uint64_t Next(const std::string& folder) const;
  /// Keeps `number` as the last one given, synced, before its file is
  /// published: a kill then leaves a gap, never a number given twice.
  Error Keep(uint64_t number);

 private:
  FileSystem& fs_;
  std::string path_;
};

/// The name of change file `number`: 12 decimal digits and ".csv".
std::string ChangeFileName(uint64_t number);

/// Where the state of the table whose change files go to `changeFolder`
/// lies in `stateFolder`: the path without its ending, to which ".state"
/// and ".seq" are added. Named by a hash of the folder's absolute path as
/// the file system compares it. Fails with the error of making it absolute.
Result<std::string> ChangeStatePath(const std::string& stateFolder,
                                    const std::string& changeFolder);

}  // namespace quessel
