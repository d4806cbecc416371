// Small files that readers must only ever see whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quessel {

/// Writes `bytes` to a temporary file beside `path` and puts it in place of
/// `path` in one step, so a reader finds the old content or the new one,
/// never a part. Makes missing parent folders. A reader holding the old
/// file without sharing its deletion (Windows) is waited out for up to a
/// second. With `sync`, the bytes reach the disk before the step and the
/// step itself before the return (TemporaryFile::durable). Fails with
/// the error of the step that failed; nothing is left behind then.
Error ReplaceFile(FileSystem& fs, const std::string& path,
                  std::string_view bytes, bool sync);

}  // namespace quessel
