/*
 * Builds memo file images in memory. The constructor lays down a zeroed 512-byte header, stores
 * the block size where the format keeps it, and pads the header to whole blocks. Each Add or
 * AddRaw then starts its bytes at a fresh block and rewrites the next-free-block counter at offset
 * 0. Bytes copies the result out, optionally filling the last block.
 */
#include "support/memo_builder.h"

namespace quessel::test {

namespace {

void putBE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  }
}

void putLE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  }
}

}  // namespace

MemoBuilder::MemoBuilder(MemoFormat format, uint32_t blockSize)
    : format_(format) {
  // Zero picks the default size, and dBase III then overrides any size, so MemoBuilder(dBase3, 64)
  // still gets 512-byte blocks.
  if (blockSize == 0) blockSize = format == MemoFormat::foxPro ? 64 : 512;
  if (format == MemoFormat::dBase3) blockSize = 512;
  blockSize_ = blockSize;
  // The header takes 512 bytes, or the first blocks that cover them.
  bytes_.assign(512, '\0');
  // FoxPro keeps the block size big-endian in bytes 6–7, dBase IV keeps it little-endian in bytes
  // 20–21, and dBase III stores none.
  if (format == MemoFormat::foxPro) {
    bytes_[6] = static_cast<char>(blockSize >> 8);
    bytes_[7] = static_cast<char>(blockSize);
  } else if (format == MemoFormat::dBase4) {
    bytes_[20] = static_cast<char>(blockSize);
    bytes_[21] = static_cast<char>(blockSize >> 8);
  }
  // With 64-byte blocks the 512 header bytes are already 8 whole blocks; with 1024-byte blocks
  // this pads the header to one block.
  pad();
}

void MemoBuilder::pad() {
  size_t rest = bytes_.size() % blockSize_;
  if (rest != 0) bytes_.append(blockSize_ - rest, '\0');
}

uint32_t MemoBuilder::AddRaw(std::string_view bytes) {
  pad();
  // The index is taken after padding, so with 64-byte blocks the first memo starts at block 8 (512
  // / 64); a 10-byte memo there ends at byte 522, and the counter below becomes (522 + 63) / 64 =
  // 9.
  auto block = static_cast<uint32_t>(bytes_.size() / blockSize_);
  bytes_.append(bytes);
  // The next free block, as the header keeps it.
  auto next =
      static_cast<uint32_t>((bytes_.size() + blockSize_ - 1) / blockSize_);
  // The counter is big-endian in FoxPro files and little-endian otherwise, matching the block-size
  // fields.
  if (format_ == MemoFormat::foxPro) {
    putBE32(bytes_, 0, next);
  } else {
    putLE32(bytes_, 0, next);
  }
  return block;
}

uint32_t MemoBuilder::Add(std::string_view text) {
  std::string block(8, '\0');
  switch (format_) {
    case MemoFormat::dBase3:
      // dBase III gets no 8-byte prefix: the text ends at its terminator pair.
      return AddRaw(std::string(text) + "\x1A\x1A");
    case MemoFormat::dBase4:
      block[0] = '\xFF';
      block[1] = '\xFF';
      block[2] = '\x08';
      // The dBase IV length counts the 8 prefix bytes, while FoxPro stores the text length alone,
      // so "abc" stores 11 and 3.
      putLE32(block, 4, static_cast<uint32_t>(text.size() + 8));
      break;
    case MemoFormat::foxPro:
      putBE32(block, 0, 1);  // text
      putBE32(block, 4, static_cast<uint32_t>(text.size()));
      break;
  }
  block.append(text);
  return AddRaw(block);
}

std::string MemoBuilder::Bytes(bool padLast) const {
  std::string bytes = bytes_;
  size_t rest = bytes.size() % blockSize_;
  if (padLast && rest != 0) bytes.append(blockSize_ - rest, '\0');
  return bytes;
}

std::string MemoReference(uint32_t block) {
  std::string digits = std::to_string(block);
  // Left-pads with blanks to 10 characters: block 8 gives nine spaces then "8". A uint32_t has at
  // most ten digits, so the blank count never goes below zero.
  return std::string(10 - digits.size(), ' ') + digits;
}

}  // namespace quessel::test
