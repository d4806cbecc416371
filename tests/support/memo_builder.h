// Assembles memo files (.dbt and .fpt) for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "memo.h"

namespace quessel::test {

/// Builds the bytes of one memo file: the header block, then one memo
/// after another, each starting at a block of its own.
///
///   MemoBuilder fpt(MemoFormat::foxPro, 64);
///   uint32_t block = fpt.Add("text");   // the number a field stores
///   std::string bytes = fpt.Bytes();
class MemoBuilder {
 public:
  /// `blockSize` 0 takes the format's usual one (512; 64 for FoxPro); a
  /// dBase III file always has 512-byte blocks.
  explicit MemoBuilder(MemoFormat format, uint32_t blockSize = 0);

  /// Appends a memo in the format's own framing (0x1A 0x1A behind a dBase
  /// III text, a block header before the others) and returns its block.
  uint32_t Add(std::string_view text);
  /// Appends `bytes` as they are at the next block and returns it.
  uint32_t AddRaw(std::string_view bytes);
  /// The whole file; `padLast` false leaves the last block unfilled.
  std::string Bytes(bool padLast = true) const;

 private:
  void pad();
  MemoFormat format_;
  uint32_t blockSize_;
  std::string bytes_;
};

/// The 10-byte reference a dBase or FoxPro 2 memo field stores: the block
/// number right-aligned between blanks.
std::string MemoReference(uint32_t block);

}  // namespace quessel::test
