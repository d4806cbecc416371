// The change file of one conversion: which records the new CSV inserts,
// updates and deletes against the one before, told from their lines'
// fingerprints as the lines pass on their way to the CSV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "change_state.h"
#include "csv.h"
#include "platform/platform.h"

namespace quessel {

/// Where the changes of one table go and are remembered.
struct ChangeTarget {
  /// The table's folder of change files.
  std::string folder;
  /// The table's state, without its ending (ChangeStatePath).
  std::string state;
  /// A fingerprint of the settings that shape the CSV's bytes.
  uint64_t settings = 0;
  /// Why the state cannot be kept, when it cannot: every conversion fails
  /// with it.
  Error unavailable;
};

/// The counts of a change file's lines.
struct ChangeCounts {
  uint64_t inserted = 0;
  uint64_t updated = 0;
  uint64_t deleted = 0;
};

/// Sits between the CSV's output buffer and its temporary file: every byte
/// passes on unchanged, and each record line the marks delimit is compared
/// with the stored fingerprint of the same record. The change file is
/// written beside its final name as the lines come, and made only once a
/// first change is found; the new state likewise.
///
/// Its own failures never fail a write of the CSV: they are kept and come
/// back from Finish or Publish as "write change file <path>: <error>", so
/// that the conversion keeps the old CSV.
class ChangeRecorder final : public WritableFile, public RecordMarks {
 public:
  ChangeRecorder(FileSystem& fs, const ChangeTarget& target, CSVFormat format,
                 bool bom, WritableFile& csv);
  /// Removes whatever it has not published.
  ~ChangeRecorder() override;
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;

  /// The header line (with the byte-order mark before it, if any) ends at
  /// `end`; it has `columns` fields.
  void HeaderEnds(uint64_t end, size_t columns);
  // Inline: the conversion calls it for every record.
  void RecordEnds(uint32_t index, uint64_t end) override {
    marks_.push_back({index, end});
  }

  Error Write(const char* data, size_t size) override;
  Error Sync() override { return csv_.Sync(); }
  Error SetModTime(int64_t modTime) override {
    return csv_.SetModTime(modTime);
  }
  void Close() override { csv_.Close(); }

  /// Once every byte of the CSV has passed: the records the new CSV no
  /// longer has are deleted, and the change file is complete and synced.
  Error Finish();
  /// Before the CSV is put in place: the change file's number is kept and
  /// the file takes its name. Nothing when nothing changed.
  Error Publish();
  /// Once the change file is published, whether the CSV could be put in
  /// place or not: the new state replaces the old one, since it is what
  /// the consumers of the change files now hold. Fails with "write change
  /// state <path>: <error>".
  Error SaveState();

  /// Whether a change file was published, its path and its counts.
  bool Published() const { return published_; }
  /// "Changes: <path> (inserted N, updated N, deleted N)".
  std::string Line() const;

 private:
  struct Mark {
    uint32_t index;
    uint64_t end;
  };
  static constexpr uint32_t kHeaderMark = UINT32_MAX;

  void line(uint32_t index, std::string_view bytes);
  void header(std::string_view bytes);
  void record(uint32_t index, std::string_view bytes);
  void deleteOlderThan(uint64_t index);
  void emit(std::string_view op, uint32_t index, std::string_view bytes);
  bool openChangeFile();
  void fail(const Error& e);
  Error failure() const;

  FileSystem& fs_;
  const ChangeTarget& target_;
  CSVFormat format_;
  bool bom_;
  WritableFile& csv_;

  std::vector<Mark> marks_;
  size_t nextMark_ = 0;
  uint64_t position_ = 0;   // bytes passed on
  uint64_t lineStart_ = 0;  // where the line not yet complete begins
  std::string partial_;     // its bytes before `position_`

  std::string header_;  // without the byte-order mark, with its line end
  size_t columns_ = 0;
  std::optional<ChangeStateReader> old_;
  bool haveOld_ = false;
  RecordFingerprint oldRecord_;
  bool reset_ = false;
  std::unique_ptr<ChangeStateWriter> state_;

  uint64_t number_ = 0;
  std::string path_;
  std::optional<TemporaryFile> changeFile_;
  std::unique_ptr<OutputBuffer> changes_;
  std::string scratch_;  // a line's start, made once
  ChangeCounts counts_;
  bool published_ = false;
  Error failure_;
};

}  // namespace quessel
