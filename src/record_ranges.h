// One table's records converted by several threads at once: each thread
// turns ranges of records into CSV text of its own, and the texts reach the
// one output in record order, as one thread would have written them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csv.h"
#include "error.h"
#include "stop.h"

namespace quessel {

/// The workers of a cycle that no table occupies, which the conversion of
/// a large table may borrow for its ranges. Tables come first: a borrowed
/// worker goes back once a table waits for it. Safe to share between
/// threads.
class SpareWorkers {
 public:
  explicit SpareWorkers(int workers) : workers_(workers < 1 ? 1 : workers) {}
  SpareWorkers(const SpareWorkers&) = delete;
  SpareWorkers& operator=(const SpareWorkers&) = delete;

  /// A table was handed to the workers, and its conversion has ended.
  void TableBegun();
  void TableEnded();
  /// Takes up to `most` workers that neither a table nor the ranges of
  /// another table occupy; returns how many.
  int Borrow(int most);
  /// Gives `count` borrowed workers back.
  void Return(int count);
  /// True while the tables and the ranges together want more workers than
  /// there are: a borrowed worker is then wanted back.
  bool Short() const;

 private:
  mutable std::mutex mutex_;
  const int workers_;
  int tables_ = 0;
  int borrowed_ = 0;
};

/// The CSV text of one range of records, as a thread hands it to the one
/// that writes the output.
struct RangeText {
  /// Where the text of one written record ends in `bytes`, and its index.
  struct RecordEnd {
    size_t end;
    uint32_t index;
  };
  std::string bytes;
  std::vector<RecordEnd> ends;
  uint32_t written = 0;
  uint32_t skipped = 0;
  /// The failure that ended the range early, as the conversion reports it,
  /// at record index `failed`; `bytes` then end with whatever part of that
  /// record's text was made.
  Error error;
  uint32_t failed = 0;

  /// Empties it for the next range, keeping its storage.
  void Clear() {
    bytes.clear();
    ends.clear();
    written = skipped = 0;
    error = Error();
    failed = 0;
  }
};

/// Turns ranges of records into text; each thread has its own and is the
/// only one to use it.
class RangeConverter {
 public:
  virtual ~RangeConverter() = default;
  /// Fills `text` (empty when called) with the CSV text and the counts of
  /// records [first, end), stopping at the first record that fails.
  virtual void Convert(uint32_t first, uint32_t end, RangeText& text) = 0;
};

/// Converts records [0, `records`) in ranges of `perRange` records, up to
/// one thread per converter of `converters` (the first on the calling
/// thread; a thread the system refuses leaves its ranges to the others),
/// and writes their texts into `out` in record order, adding their counts
/// to `written` and `skipped`. Each range looks at `stop` before it begins
/// and, when the stop is requested, fails with ErrStopped. A borrowed
/// thread leaves at a range's end once `spare` is Short.
///
/// What reaches `out` is what one thread writing every record in turn
/// would hand it, write for write: nothing after the first record (in
/// record order) that failed, whose error is returned; a write of `out`
/// that fails gives "write record %d: %w" with the number (from 1) of the
/// record whose text it carried. Each thread keeps at most two ranges'
/// texts, so memory follows the range size, not the table's. With
/// `marks`, each written record's end is told as one thread would tell it.
Error ConvertRanges(std::vector<std::unique_ptr<RangeConverter>>& converters,
                    uint32_t records, uint32_t perRange, OutputBuffer& out,
                    const StopToken* stop, const SpareWorkers* spare,
                    uint32_t& written, uint32_t& skipped,
                    RecordMarks* marks = nullptr);

}  // namespace quessel
