#include "replace_file.h"

#include "directories.h"
#include "utils.h"

namespace quessel {

Error ReplaceFile(FileSystem& fs, const std::string& path,
                  std::string_view bytes, bool sync) {
  const std::string dir = dirName(path);
  QUESSEL_TRY(MakeDirectories(fs, dir));
  Result<TemporaryFile> created = fs.CreateTemporary(dir, path);
  if (!created.ok()) return created.error();
  TemporaryFile& temporary = *created;
  temporary.durable = sync;
  Error e = temporary.file->Write(bytes.data(), bytes.size());
  if (!e && sync) e = temporary.file->Sync();
  for (int tries = 0; !e; ++tries) {
    e = fs.Replace(temporary, path);
    // Monitoring tools read the file often; one that holds it for a moment
    // must not cost a write.
    if (!e || tries == 20 || !IsTransientHold(e)) break;
    e = Error();
    SleepMilliseconds(50);
  }
  temporary.file->Close();
  if (e) (void)fs.Remove(temporary.path);
  return e;
}

}  // namespace quessel
