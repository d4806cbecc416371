#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/change_watch.h"
#include "support/test_util.h"
#include "temporary_name.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quessel {
namespace {

using test::ReadFileBytes;
using test::RunningUnderWine;
using test::ScopedTempDir;
using test::WriteFileBytes;

const bool kWindows = NativePathStyle() == PathStyle::windows;

// The system's code for a condition: the errno value or the Win32 error.
uint32_t Code(uint32_t posix, uint32_t windows) {
  return kWindows ? windows : posix;
}

const uint32_t kNotFound = 2;           // ENOENT and ERROR_FILE_NOT_FOUND alike
const uint32_t kNoParent = Code(2, 3);  // ENOENT, ERROR_PATH_NOT_FOUND
const uint32_t kExists = Code(17, 183);       // EEXIST, ERROR_ALREADY_EXISTS
const uint32_t kSharingViolation = 32;        // Windows only
const uint32_t kIsDirectory = 21;             // EISDIR, POSIX only
const uint32_t kNotADirectory = Code(20, 3);  // ENOTDIR, ERROR_PATH_NOT_FOUND

std::string FileErrorText(std::string_view op, std::string_view path,
                          uint32_t code) {
  return std::string(op) + " " + std::string(path) + ": " + SystemMessage(code);
}

// Whether a status query found a directory; a failed query fails the test.
bool IsDirectory(const Result<FileStatus>& status) {
  EXPECT_TRUE(status.ok()) << status.error().Text();
  return status.ok() && status.value().isDirectory;
}

std::string Content(const Result<std::string>& read) {
  EXPECT_TRUE(read.ok()) << read.error().Text();
  return read.ok() ? read.value() : std::string();
}

std::string Separator() { return kWindows ? "\\" : "/"; }

// Every byte value, over several read chunks.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

class PlatformTest : public ::testing::Test {
 protected:
  std::string ReadAll(ReadableFile& file, uint64_t offset, size_t size) {
    std::string buffer(size, '\0');
    Result<size_t> got = file.ReadAt(offset, buffer.data(), size);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    buffer.resize(got.ok() ? *got : 0);
    return buffer;
  }

  // Puts `bytes` at `path` as the service puts a CSV in place: a
  // temporary file beside it, renamed over it.
  Error Publish(const std::string& path, std::string_view bytes) {
    size_t cut = path.find_last_of(kWindows ? "\\/" : "/");
    std::string parent = cut == std::string::npos ? "." : path.substr(0, cut);
    Result<TemporaryFile> made = fs.CreateTemporary(parent, path);
    if (!made.ok()) return made.error();
    Error e = made->file->Write(bytes.data(), bytes.size());
    if (!e) e = made->file->Sync();
    if (!e) e = fs.Replace(*made, path);
    made->file->Close();
    if (e) (void)fs.Remove(made->path);
    return e;
  }

  void WriteWithPlatform(const std::string& path, std::string_view bytes) {
    Error e = Publish(path, bytes);
    ASSERT_FALSE(e) << e.Text();
  }

  std::vector<std::string> Sorted(
      const Result<std::vector<DirEntry>>& entries) {
    EXPECT_TRUE(entries.ok()) << entries.error().Text();
    if (!entries.ok()) return {};
    std::vector<std::string> sorted;
    for (const DirEntry& entry : entries.value()) sorted.push_back(entry.name);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  // The listed names, sorted, each followed by what the listing tells of
  // its kind: "/" for a directory, "?" for an unknown kind.
  std::vector<std::string> Kinds(const Result<std::vector<DirEntry>>& entries) {
    EXPECT_TRUE(entries.ok()) << entries.error().Text();
    if (!entries.ok()) return {};
    std::vector<std::string> kinds;
    for (const DirEntry& entry : entries.value()) {
      const char* mark = entry.kind == ListedKind::directory ? "/"
                         : entry.kind == ListedKind::unknown ? "?"
                                                             : "";
      kinds.push_back(entry.name + mark);
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }

  FileSystem& fs = RealFileSystem();
  ScopedTempDir dir;
};

TEST_F(PlatformTest, ReadWholeFileReturnsEveryByte) {
  std::string big = Pattern(200000);
  WriteFileBytes(dir.Path("big"), big);
  WriteFileBytes(dir.Path("empty"), "");
  Result<std::string> read = fs.ReadWholeFile(dir.Path("big"));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_TRUE(*read == big);
  read = fs.ReadWholeFile(dir.Path("empty"));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ("", *read);

  std::string missing = dir.Path("missing.json");
  read = fs.ReadWholeFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(FileErrorText("open", missing, kNotFound), read.error().Text());
  // A directory is refused at the open.
  read = fs.ReadWholeFile(dir.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(kWindows ? IsDirectoryError("open", dir.path()).Text()
                     : FileErrorText("open", dir.path(), kIsDirectory),
            read.error().Text());
}

TEST_F(PlatformTest, StatusQueriesTellDirectoriesFromFiles) {
  WriteFileBytes(dir.Path("file.dbf"), "x");
  test::MakeDirs(dir.Path("sub"));
  struct Case {
    std::string path;
    bool isDirectory;
  };
  const Case cases[] = {
      {dir.Path("file.dbf"), false},
      {dir.Path("sub"), true},
      {dir.Path("sub") + Separator(), true},
      {dir.Path("sub/."), true},
      {dir.path(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<FileStatus> stat = fs.Stat(c.path);
    ASSERT_TRUE(stat.ok()) << stat.error().Text();
    EXPECT_EQ(c.isDirectory, stat->isDirectory);
    Result<FileStatus> lstat = fs.LStat(c.path);
    ASSERT_TRUE(lstat.ok()) << lstat.error().Text();
    EXPECT_EQ(c.isDirectory, lstat->isDirectory);
  }
  // A file does not pass for a directory through a trailing separator.
  EXPECT_FALSE(fs.Stat(dir.Path("file.dbf") + Separator()).ok());
  EXPECT_FALSE(fs.LStat(dir.Path("file.dbf") + Separator()).ok());
  std::string missing = dir.Path("missing");
  EXPECT_EQ(FileErrorText("stat", missing, kNotFound),
            fs.Stat(missing).error().Text());
  EXPECT_EQ(FileErrorText("lstat", missing, kNotFound),
            fs.LStat(missing).error().Text());
  std::string deep = dir.Path("missing/x.dbf");
  EXPECT_EQ(FileErrorText("stat", deep, kNoParent),
            fs.Stat(deep).error().Text());
  EXPECT_EQ(FileErrorText("lstat", deep, kNoParent),
            fs.LStat(deep).error().Text());
}

TEST_F(PlatformTest, LinksAreNoDirectoriesUnlessTheTextEndsInASeparator) {
  namespace stdfs = std::filesystem;
  test::MakeDirs(dir.Path("target"));
  WriteFileBytes(dir.Path("target/t.dbf"), "x");
  std::error_code error;
  stdfs::create_directory_symlink(stdfs::u8path(dir.Path("target")),
                                  stdfs::u8path(dir.Path("dirlink")), error);
  if (error) {
    GTEST_SKIP() << (RunningUnderWine()
                         ? "Wine cannot create symbolic links: "
                         : "this account may not create symbolic links: ")
                 << error.message();
  }
  stdfs::create_symlink(stdfs::u8path(dir.Path("target/t.dbf")),
                        stdfs::u8path(dir.Path("filelink.dbf")), error);
  ASSERT_FALSE(error) << error.message();
  stdfs::create_symlink(stdfs::u8path(dir.Path("gone")),
                        stdfs::u8path(dir.Path("dangling")), error);
  ASSERT_FALSE(error) << error.message();
  if (RunningUnderWine() && IsDirectory(fs.LStat(dir.Path("dirlink")))) {
    GTEST_SKIP() << "Wine reports symbolic links as their targets";
  }

  std::string dirLink = dir.Path("dirlink");
  EXPECT_FALSE(IsDirectory(fs.LStat(dirLink)));
  EXPECT_TRUE(IsDirectory(fs.LStat(dirLink + Separator())));
  EXPECT_TRUE(IsDirectory(fs.Stat(dirLink)));
  EXPECT_FALSE(IsDirectory(fs.LStat(dir.Path("filelink.dbf"))));
  EXPECT_FALSE(IsDirectory(fs.Stat(dir.Path("filelink.dbf"))));
  // A dangling link is an entry of its own, but there is nothing to follow.
  EXPECT_FALSE(IsDirectory(fs.LStat(dir.Path("dangling"))));
  EXPECT_FALSE(fs.Stat(dir.Path("dangling")).ok());
  // Reading goes through the link.
  EXPECT_EQ("x", Content(fs.ReadWholeFile(dir.Path("filelink.dbf"))));
  // The listing calls no link a directory, as LStat does.
  for (const std::string& kind : Kinds(fs.ListDir(dir.path()))) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(kind.rfind("target", 0) == 0, kind.back() == '/');
  }
}

#ifdef _WIN32
// The mount-point layout of REPARSE_DATA_BUFFER, which only the driver
// headers declare.
struct MountPointReparseBuffer {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  wchar_t paths[1024];
};

// Makes `link` a junction to the directory `target`; returns the error code.
DWORD MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return GetLastError();
  HANDLE handle = CreateFileW(
      link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  std::wstring substitute = L"\\??\\" + target;
  MountPointReparseBuffer buffer = {};
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  WORD bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  buffer.substituteLength = bytes;
  buffer.printOffset = static_cast<WORD>(bytes + sizeof(wchar_t));
  buffer.printLength = static_cast<WORD>(target.size() * sizeof(wchar_t));
  std::copy(substitute.begin(), substitute.end(), buffer.paths);
  std::copy(target.begin(), target.end(), buffer.paths + substitute.size() + 1);
  // Eight bytes of offsets and lengths, the two paths, and the last NUL.
  buffer.dataLength = static_cast<WORD>(8u + buffer.printOffset +
                                        buffer.printLength + sizeof(wchar_t));
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer,
                            static_cast<DWORD>(8 + buffer.dataLength), nullptr,
                            0, &returned, nullptr);
  DWORD code = ok ? 0 : GetLastError();
  CloseHandle(handle);
  return code;
}

TEST_F(PlatformTest, JunctionIsNoDirectoryUnlessTheTextEndsInABackslash) {
  test::MakeDirs(dir.Path("target"));
  WriteFileBytes(dir.Path("target/t.dbf"), "x");
  std::wstring link = std::filesystem::u8path(dir.Path("junction")).wstring();
  std::wstring target = std::filesystem::u8path(dir.Path("target")).wstring();
  DWORD code = MakeJunction(link, target);
  if (code != 0) {
    GTEST_SKIP() << (RunningUnderWine() ? "Wine cannot create junctions: "
                                        : "cannot create a junction here: ")
                 << SystemMessage(code);
  }
  DWORD attributes = GetFileAttributesW(link.c_str());
  if (RunningUnderWine() && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "Wine does not report the junction as a reparse point";
  }
  std::string junction = dir.Path("junction");
  EXPECT_FALSE(IsDirectory(fs.LStat(junction)));
  EXPECT_TRUE(IsDirectory(fs.LStat(junction + "\\")));
  EXPECT_TRUE(IsDirectory(fs.LStat(junction + "/")));
  EXPECT_TRUE(IsDirectory(fs.Stat(junction)));
  EXPECT_EQ(std::vector<std::string>({"t.dbf"}), Sorted(fs.ListDir(junction)));
  // Its listing tells the junction from a directory, as LStat does.
  EXPECT_EQ(std::vector<std::string>({"junction", "target/"}),
            Kinds(fs.ListDir(dir.path())));
  RemoveDirectoryW(link.c_str());
}
#endif

#ifdef _WIN32
const DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives a file the attributes that rewriting must keep; returns those the
// file system stores (Wine has no "not content indexed").
DWORD SetKeptAttributes(const std::wstring& path) {
  EXPECT_TRUE(SetFileAttributesW(path.c_str(), kKeptAttributes));
  DWORD stored = GetFileAttributesW(path.c_str()) & kKeptAttributes;
  EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
            stored & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  return stored;
}
#endif

TEST_F(PlatformTest, ListDirReturnsEveryNameButTheDots) {
  const std::vector<std::string> names = {
      ".hidden", "B.DBF",      "a.dbf",
      "sub",     "with space", "\xC3\x9Cml\xC3\xA4ut.dbf"};
  for (const std::string& name : names) {
    if (name == "sub") {
      test::MakeDirs(dir.Path(name));
    } else {
      WriteFileBytes(dir.Path(name), name);
    }
  }
#ifdef _WIN32
  // Hidden and system entries are listed like any other.
  std::wstring hidden = std::filesystem::u8path(dir.Path(".hidden")).wstring();
  ASSERT_TRUE(SetFileAttributesW(
      hidden.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
#endif
  EXPECT_EQ(names, Sorted(fs.ListDir(dir.path())));
  EXPECT_EQ(names, Sorted(fs.ListDir(dir.path() + Separator())));
  EXPECT_EQ(std::vector<std::string>(), Sorted(fs.ListDir(dir.Path("sub"))));
  // The listing tells directories from the rest, as LStat would.
  std::vector<std::string> kinds = names;
  kinds[3] += "/";
  EXPECT_EQ(kinds, Kinds(fs.ListDir(dir.path())));

  std::string missing = dir.Path("missing");
  Result<std::vector<DirEntry>> listed = fs.ListDir(missing);
  ASSERT_FALSE(listed.ok());
  // Windows reports the directory of the search pattern as the missing path.
  EXPECT_EQ(FileErrorText("open", missing, kNoParent), listed.error().Text());
  EXPECT_FALSE(fs.ListDir(dir.Path("a.dbf")).ok());
}

TEST_F(PlatformTest, ListedNamesRoundTripToTheSameFile) {
  // Names no text encoding can show: bytes that are not UTF-8 on POSIX,
  // and on Windows a lone surrogate, carried as WTF-8, beside a real pair.
  std::vector<std::string> names;
  if (kWindows) {
    names = {"\xED\xA0\x80.dbf", "\xF0\x9F\x98\x80.dbf", "x\xED\xBF\xBF"};
  } else {
    names = {"\xFF\xFE.dbf", "\xC3.dbf", "\xF0\x9F\x98\x80.dbf"};
  }
  std::vector<std::string> made;
  std::string refused;
  for (const std::string& name : names) {
    if (Error e = Publish(dir.Path(name), name)) {
      refused = e.Text();
      continue;
    }
    made.push_back(name);
  }
  if (!refused.empty() && RunningUnderWine()) {
    ASSERT_FALSE(made.empty()) << refused;
  } else {
    ASSERT_EQ("", refused);
  }
  std::sort(made.begin(), made.end());
  std::vector<std::string> listed = Sorted(fs.ListDir(dir.path()));
  EXPECT_EQ(made, listed);
  for (const std::string& name : listed) {
    SCOPED_TRACE(name);
    Result<std::string> content = fs.ReadWholeFile(dir.Path(name));
    ASSERT_TRUE(content.ok()) << content.error().Text();
    EXPECT_EQ(name, *content);
  }
  if (!refused.empty()) GTEST_SKIP() << "Wine refused a name: " << refused;
}

TEST_F(PlatformTest, MakeDirCreatesOneDirectory) {
  std::string made = dir.Path("made");
  ASSERT_FALSE(fs.MakeDir(made));
  EXPECT_TRUE(IsDirectory(fs.Stat(made)));
  EXPECT_EQ(FileErrorText("mkdir", made, kExists), fs.MakeDir(made).Text());
  std::string orphan = dir.Path("missing/made");
  EXPECT_EQ(FileErrorText("mkdir", orphan, kNoParent),
            fs.MakeDir(orphan).Text());
  // Below a file the system reports what PathNotFoundError stands for.
  WriteFileBytes(dir.Path("file"), "x");
  std::string underFile = dir.Path("file/sub");
  EXPECT_EQ(PathNotFoundError("mkdir", underFile).Text(),
            fs.MakeDir(underFile).Text());
}

TEST_F(PlatformTest, ErrorsForMissingPathsAndDirectoriesHaveTheirFrame) {
  std::string path = dir.Path("x/y.csv");
  EXPECT_EQ(FileErrorText("mkdir", path, kNotADirectory),
            PathNotFoundError("mkdir", path).Text());
  EXPECT_EQ(kWindows ? "open " + path + ": is a directory"
                     : FileErrorText("open", path, kIsDirectory),
            IsDirectoryError("open", path).Text());
}

TEST_F(PlatformTest, ReadAtReadsAtAbsoluteOffsets) {
  const std::string bytes = Pattern(10000);
  WriteFileBytes(dir.Path("t.dbf"), bytes);
  Result<std::unique_ptr<ReadableFile>> opened =
      fs.OpenForRead(dir.Path("t.dbf"));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  ReadableFile& file = **opened;
  // Out of order, as record reads may come.
  EXPECT_TRUE(bytes.substr(5000, 100) == ReadAll(file, 5000, 100));
  EXPECT_TRUE(bytes.substr(0, 32) == ReadAll(file, 0, 32));
  EXPECT_TRUE(bytes == ReadAll(file, 0, 10000));
  // A short read at the end, then nothing at or past the end.
  EXPECT_TRUE(bytes.substr(9990) == ReadAll(file, 9990, 100));
  EXPECT_EQ("", ReadAll(file, 10000, 10));
  EXPECT_EQ("", ReadAll(file, 10001, 10));
  EXPECT_EQ("", ReadAll(file, uint64_t{1} << 40, 10));
  EXPECT_EQ("", ReadAll(file, UINT64_MAX, 10));
  EXPECT_EQ("", ReadAll(file, 0, 0));
}

TEST_F(PlatformTest, OpenForReadFailsForMissingFilesAndDirectories) {
  std::string missing = dir.Path("missing.dbf");
  Result<std::unique_ptr<ReadableFile>> opened = fs.OpenForRead(missing);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(FileErrorText("open", missing, kNotFound), opened.error().Text());
  // A table path that names a directory fails at the open.
  opened = fs.OpenForRead(dir.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(kWindows ? IsDirectoryError("open", dir.path()).Text()
                     : FileErrorText("open", dir.path(), kIsDirectory),
            opened.error().Text());
}

TEST_F(PlatformTest, ReadersShareReadingWritingAndDeletion) {
  std::string path = dir.Path("t.dbf");
  WriteFileBytes(path, "old content");
  Result<std::unique_ptr<ReadableFile>> reader = fs.OpenForRead(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  Result<std::unique_ptr<ReadableFile>> second = fs.OpenForRead(path);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // Another program may keep writing the table while it is read.
  Result<std::unique_ptr<WritableFile>> writer = fs.OpenForOverwrite(path, 3);
  ASSERT_TRUE(writer.ok()) << writer.error().Text();
  ASSERT_FALSE((*writer)->Write("new", 3));
  ASSERT_FALSE((*writer)->Sync());
  writer.value().reset();
  EXPECT_EQ("new", ReadAll(**reader, 0, 100));
  // The program that owns the table may delete it while it is read.
  EXPECT_FALSE(fs.Remove(path));
  EXPECT_EQ("new", ReadAll(**reader, 0, 100));
  reader.value().reset();
  second.value().reset();
  EXPECT_FALSE(test::FileExists(path));
}

TEST_F(PlatformTest, TemporaryFilesTakeLargeWritesAndShareReading) {
  Result<TemporaryFile> made =
      fs.CreateTemporary(dir.path(), dir.Path("T.csv"));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  WritableFile& file = *made->file;
  // Writes go one after another; a large one arrives whole.
  const std::string big = Pattern(3 << 20);
  ASSERT_FALSE(file.Write("ab", 2));
  ASSERT_FALSE(file.Write(big.data(), big.size()));
  ASSERT_FALSE(file.Write("", 0));
  ASSERT_FALSE(file.Sync());
  // Readers see synced bytes while the file is still open for writing, but
  // nobody may remove it. On Windows the writer's handle may rename the
  // file, so only readers that share deletion (as scanners do) look in.
#ifdef _WIN32
  std::wstring wide = std::filesystem::u8path(made->path).wstring();
  HANDLE peek =
      ::CreateFileW(wide.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, peek);
  ::CloseHandle(peek);
  EXPECT_EQ(FileErrorText("remove", made->path, kSharingViolation),
            fs.Remove(made->path).Text());
#else
  Result<std::unique_ptr<ReadableFile>> reader = fs.OpenForRead(made->path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  EXPECT_TRUE("ab" + big == ReadAll(**reader, 0, big.size() + 10));
  reader.value().reset();
#endif
  file.Close();
  file.Close();  // a second close does nothing
  EXPECT_TRUE("ab" + big == ReadFileBytes(made->path));
  EXPECT_FALSE(fs.Remove(made->path));
}

TEST_F(PlatformTest, LargeTemporaryFilesStayWholeWhetherSyncedOrDropped) {
  // Past 16 MiB a file is flushed on another thread as it grows; the final
  // sync and a close without one must both wait for that thread.
  std::string piece = Pattern(256 << 10);
  for (bool synced : {true, false}) {
    SCOPED_TRACE(synced ? "synced" : "closed without a sync");
    Result<TemporaryFile> made =
        fs.CreateTemporary(dir.path(), dir.Path("T.csv"));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    const size_t pieces = 33 * 4;  // 33 MiB: two flushes on the way
    for (size_t k = 0; k < pieces; ++k) {
      piece[0] = static_cast<char>(k);  // each piece its own
      ASSERT_FALSE(made->file->Write(piece.data(), piece.size()));
    }
    if (synced) {
      ASSERT_FALSE(made->file->Sync());
    }
    made->file->Close();
    const std::string bytes = ReadFileBytes(made->path);
    ASSERT_EQ(piece.size() * pieces, bytes.size());
    for (size_t k = 0; k < pieces; ++k) {
      piece[0] = static_cast<char>(k);
      ASSERT_EQ(0, bytes.compare(piece.size() * k, piece.size(), piece))
          << "piece " << k;
    }
    EXPECT_FALSE(fs.Remove(made->path));
  }
}

TEST_F(PlatformTest, OverwriteKeepsTheFileAndItsAttributes) {
  std::string old = dir.Path("old.csv");
  WriteFileBytes(old, "a much longer old content\n");
#ifdef _WIN32
  // CREATE_ALWAYS would refuse a hidden file; the attributes must survive.
  std::wstring wide = std::filesystem::u8path(old).wstring();
  const DWORD kept = SetKeptAttributes(wide);
#else
  ASSERT_EQ(0, ::chmod(old.c_str(), 0604));
#endif
  for (std::string_view content : {"new\n", ""}) {
    Result<std::unique_ptr<WritableFile>> file =
        fs.OpenForOverwrite(old, content.size());
    ASSERT_TRUE(file.ok()) << file.error().Text();
    ASSERT_FALSE((*file)->Write(content.data(), content.size()));
    ASSERT_FALSE((*file)->Sync());
    (*file)->Close();
    EXPECT_EQ(content, ReadFileBytes(old));
  }
#ifdef _WIN32
  EXPECT_EQ(kept, GetFileAttributesW(wide.c_str()) & kKeptAttributes);
#else
  struct stat st;
  ASSERT_EQ(0, ::stat(old.c_str(), &st));
  EXPECT_EQ(0604u, st.st_mode & 07777);
#endif
}

// A reader of the CSV that shares no deletion (an editor, a viewer) keeps
// it from being replaced on Windows, and the probe says so; POSIX readers
// never do.
TEST_F(PlatformTest, AHeldTargetIsNotReplacedAndTheProbeTellsWhy) {
  std::string path = dir.Path("T.csv");
  WriteFileBytes(path, "old");
  Result<std::unique_ptr<ReadableFile>> reader = fs.OpenForRead(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
#ifdef _WIN32
  // Tables are read sharing deletion; a viewer of the CSV does not.
  HANDLE viewer = ::CreateFileW(
      std::filesystem::u8path(path).wstring().c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, viewer);
#endif
  Error probed = fs.CheckReplaceable(path);
  Error replaced = Publish(path, "new");
  if (kWindows) {
    EXPECT_EQ(FileErrorText("open", path, kSharingViolation), probed.Text());
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(IsTransientHold(replaced)) << replaced.Text();
    EXPECT_EQ("rename " + path + ": ",
              replaced.Text().substr(0, path.size() + 9));
    EXPECT_EQ("old", ReadFileBytes(path));
  } else {
    EXPECT_FALSE(probed);
    EXPECT_FALSE(replaced) << replaced.Text();
    EXPECT_EQ("new", ReadFileBytes(path));
    EXPECT_EQ("old", ReadAll(**reader, 0, 10)) << "the reader keeps its file";
  }
#ifdef _WIN32
  ::CloseHandle(viewer);
#endif
  reader.value().reset();
  EXPECT_FALSE(fs.CheckReplaceable(path));
  EXPECT_FALSE(fs.CheckReplaceable(dir.Path("missing.csv")));
  WriteWithPlatform(path, "newer");
  EXPECT_EQ("newer", ReadFileBytes(path));
  // Nothing but the CSV is left.
  EXPECT_EQ(std::vector<std::string>{"T.csv"}, Sorted(fs.ListDir(dir.path())));
}

TEST_F(PlatformTest, ReplacePutsTheFileInPlaceKeepingTheTargetsAttributes) {
  std::string to = dir.Path("T.csv");
  WriteWithPlatform(to, "first");
  EXPECT_EQ("first", ReadFileBytes(to));

#ifdef _WIN32
  std::wstring wideTo = std::filesystem::u8path(to).wstring();
  const DWORD kept = SetKeptAttributes(wideTo);
#else
  // The permission bits go over, the special bits never.
  ASSERT_EQ(0, ::chmod(to.c_str(), 06750));
#endif
  WriteWithPlatform(to, "second");
  EXPECT_EQ("second", ReadFileBytes(to));
#ifdef _WIN32
  EXPECT_EQ(kept, GetFileAttributesW(wideTo.c_str()) & kKeptAttributes);
#else
  struct stat st;
  ASSERT_EQ(0, ::stat(to.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
#endif
  EXPECT_EQ(std::vector<std::string>{"T.csv"}, Sorted(fs.ListDir(dir.path())));

  // A failed replace leaves the target as it was and the temporary file
  // under its name; the error names only the target.
  std::string directory = dir.Path("out.csv");
  test::MakeDirs(directory);
  Result<TemporaryFile> made = fs.CreateTemporary(dir.path(), directory);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  Error e = fs.Replace(*made, directory);
  ASSERT_TRUE(e);
  EXPECT_EQ("rename " + directory + ": ",
            e.Text().substr(0, directory.size() + 9));
  EXPECT_TRUE(IsDirectory(fs.Stat(directory)));
  EXPECT_TRUE(test::FileExists(made->path));
  made->file->Close();
}

TEST_F(PlatformTest, TemporaryFilesAreNewShortAndNameTheirCSVInErrors) {
  const std::string shown = dir.Path("T.csv");
  Result<TemporaryFile> first = fs.CreateTemporary(dir.path(), shown);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  Result<TemporaryFile> second = fs.CreateTemporary(dir.path(), shown);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(first->path, second->path);
  for (const std::string& path : {first->path, second->path}) {
    ASSERT_EQ(dir.path() + Separator(), path.substr(0, dir.path().size() + 1));
    EXPECT_TRUE(IsTemporaryName(path.substr(dir.path().size() + 1))) << path;
  }
  ASSERT_FALSE(first->file->Write("abc", 3));
  ASSERT_FALSE(first->file->Sync());
  first->file->Close();
  EXPECT_EQ("abc", ReadFileBytes(first->path));

  std::string orphan = dir.Path("missing");
  Result<TemporaryFile> failed = fs.CreateTemporary(orphan, shown);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(FileErrorText("open", shown, kNoParent), failed.error().Text());
}

// A writer's temporary file stays while it is open, in this process or in
// another one; once closed it is abandoned and goes.
TEST_F(PlatformTest, RemoveAbandonedSparesLiveWriters) {
  Result<TemporaryFile> live =
      fs.CreateTemporary(dir.path(), dir.Path("T.csv"));
  ASSERT_TRUE(live.ok()) << live.error().Text();
  EXPECT_TRUE(fs.RemoveAbandoned(live->path));
  EXPECT_TRUE(test::FileExists(live->path));
  live->file->Close();
  EXPECT_FALSE(fs.RemoveAbandoned(live->path));
  EXPECT_FALSE(test::FileExists(live->path));
  // Directories are never removed.
  std::string named = dir.Path(TemporaryName(7));
  test::MakeDirs(named);
  EXPECT_TRUE(fs.RemoveAbandoned(named));
  EXPECT_TRUE(test::FileExists(named));

#ifndef _WIN32
  // A writer in another process: its lock keeps the file until it ends.
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<TemporaryFile> made = fs.CreateTemporary(dir.path(), "x.csv");
    std::string path = made.ok() ? made->path : std::string();
    ssize_t n = ::write(ready[1], path.data(), path.size());
    (void)n;
    ::close(ready[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char buffer[4096];
  ssize_t n = ::read(ready[0], buffer, sizeof buffer);
  ::close(ready[0]);
  ASSERT_GT(n, 0);
  std::string other(buffer, static_cast<size_t>(n));
  EXPECT_TRUE(fs.RemoveAbandoned(other));
  EXPECT_TRUE(test::FileExists(other));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(fs.RemoveAbandoned(other));
  EXPECT_FALSE(test::FileExists(other));

  // Links are not followed: the link goes, its target stays.
  std::string target = dir.Path("target");
  WriteFileBytes(target, "kept");
  std::string link = dir.Path(TemporaryName(8));
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  EXPECT_TRUE(fs.RemoveAbandoned(link));
  EXPECT_EQ("kept", ReadFileBytes(target));
#endif
}

// The in-place rewrite of a CSV another program holds: the new length is
// reserved at the open, the new bytes go over the old ones, and the end is
// set at the sync, so a reader never finds the file shorter than both.
TEST_F(PlatformTest, OpenForOverwriteRewritesAnExistingFileOnly) {
  std::string path = dir.Path("T.csv");
  WriteFileBytes(path, "old content, longer than the new");
  Result<std::unique_ptr<WritableFile>> file = fs.OpenForOverwrite(path, 3);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ("old content, longer than the new", ReadFileBytes(path));
  ASSERT_FALSE((*file)->Write("new", 3));
  EXPECT_EQ("new content, longer than the new", ReadFileBytes(path));
  ASSERT_FALSE((*file)->Sync());
  (*file)->Close();
  EXPECT_EQ("new", ReadFileBytes(path));

  // Longer: the room is there before the first byte changes.
  const std::string longer = Pattern(300000);
  file = fs.OpenForOverwrite(path, longer.size());
  ASSERT_TRUE(file.ok()) << file.error().Text();
  std::string reserved = ReadFileBytes(path);
  ASSERT_EQ(longer.size(), reserved.size());
  EXPECT_EQ("new", reserved.substr(0, 3));
  ASSERT_FALSE((*file)->Write(longer.data(), 100000));
  ASSERT_FALSE((*file)->Write(longer.data() + 100000, 200000));
  ASSERT_FALSE((*file)->Sync());
  (*file)->Close();
  EXPECT_TRUE(longer == ReadFileBytes(path));

  std::string missing = dir.Path("missing.csv");
  file = fs.OpenForOverwrite(missing, 3);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(FileErrorText("open", missing, kNotFound), file.error().Text());
  EXPECT_FALSE(test::FileExists(missing));
}

#ifdef _WIN32
// The access list a file's security descriptor holds, in SDDL ("D:P(...)").
std::wstring accessListText(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  const std::wstring wide = std::filesystem::u8path(path).wstring();
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"unreadable";
  }
  wchar_t* text = nullptr;
  std::wstring out = L"none";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return out;
}

// A CSV with a list of its own (a payroll extract only some may read): the
// new content is written into a file that has that list from its first
// byte, not the folder's, and keeps it once in place.
TEST_F(PlatformTest, ACSVsOwnAccessListHoldsFromTheTemporaryFilesStart) {
  const std::string csv = dir.Path("pay.csv");
  WriteFileBytes(csv, "old");
  const std::wstring kOwn = L"D:P(A;;FA;;;WD)";
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      kOwn.c_str(), SDDL_REVISION_1, &wanted, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
  std::wstring wide = std::filesystem::u8path(csv).wstring();
  const DWORD set = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
      nullptr, dacl, nullptr);
  ::LocalFree(wanted);
  if (set != ERROR_SUCCESS || accessListText(csv) != kOwn) {
    GTEST_SKIP() << "the file system keeps no access list of a file's own";
  }
  Result<TemporaryFile> made = fs.CreateTemporary(dir.path(), csv);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(kOwn, accessListText(made->path));
  ASSERT_FALSE(made->file->Write("new", 3));
  ASSERT_FALSE(made->file->Sync());
  ASSERT_FALSE(fs.Replace(*made, csv));
  made->file->Close();
  EXPECT_EQ("new", ReadFileBytes(csv));
  EXPECT_EQ(kOwn, accessListText(csv));

  // A CSV whose list is only the folder's gives the new file nothing.
  const std::string plain = dir.Path("plain.csv");
  WriteFileBytes(plain, "old");
  made = fs.CreateTemporary(dir.path(), plain);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(accessListText(plain), accessListText(made->path));
  made->file->Close();
}
#endif

// The program that owns a table saves it while it is read: by renaming a
// new file over it, or by deleting it and making it anew. Neither is
// refused, and the reads go on in the table that was opened.
TEST_F(PlatformTest, ATableBeingReadMayBeReplacedOrDeleted) {
  const std::string table = dir.Path("T.dbf");
  for (bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "a new table renamed over it"
                         : "deleted, made anew");
    // Wine's rename by name (MoveFileExW) refuses to replace any open
    // file, however it is shared, as Windows' classic rename does; only
    // the rename by handle with POSIX semantics passes a reader sharing
    // deletion there.
    if (renamed && kWindows) continue;
    WriteFileBytes(table, "old table");
    Result<std::unique_ptr<ReadableFile>> reader = fs.OpenForRead(table);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    char first[3];
    ASSERT_EQ(3u, *(*reader)->ReadAt(0, first, 3));
    if (renamed) {
      const std::string saved = dir.Path("T.new");
      WriteFileBytes(saved, "new table");
      Error moved = fs.Rename(saved, table);
      EXPECT_FALSE(moved) << moved.Text();
    } else {
      EXPECT_FALSE(fs.Remove(table));
      // Wine keeps the name of a file deleted while open until its last
      // handle closes, so the new one waits for the reader there.
      if (!test::RunningUnderWine()) WriteFileBytes(table, "new table");
    }
    char rest[16];
    Result<size_t> got = (*reader)->ReadAt(3, rest, sizeof rest);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(" table", std::string(rest, *got));
    reader = Error();
    if (renamed || !test::RunningUnderWine()) {
      EXPECT_EQ("new table", ReadFileBytes(table));
    }
  }
}

TEST_F(PlatformTest, CheckNotHeldFindsHoldsThatShareNoWriting) {
  std::string path = dir.Path("T.csv");
  EXPECT_FALSE(fs.CheckNotHeld(path));  // nothing there
  WriteFileBytes(path, "x");
  EXPECT_FALSE(fs.CheckNotHeld(path));
  Result<std::unique_ptr<ReadableFile>> reader = fs.OpenForRead(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  EXPECT_FALSE(fs.CheckNotHeld(path));  // shares reading and writing
#ifdef _WIN32
  std::wstring wide = std::filesystem::u8path(path).wstring();
  HANDLE held = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  reader = Error();
  EXPECT_EQ(FileErrorText("open", path, kSharingViolation),
            fs.CheckNotHeld(path).Text());
  ::CloseHandle(held);
  EXPECT_FALSE(fs.CheckNotHeld(path));
  // A read-only CSV can be neither replaced nor written, now or later.
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(FileErrorText("open", path, 5), fs.CheckNotHeld(path).Text());
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(fs.CheckNotHeld(path));
  // A directory under the CSV's name is the later steps' to report.
  test::MakeDirs(dir.Path("out.csv"));
  EXPECT_FALSE(fs.CheckNotHeld(dir.Path("out.csv")));
#endif
}

#ifndef _WIN32
// Whoever else may write the output directory can swap the temporary file
// for a link while the table is converted: the rename then fails, and
// neither the link's target nor the CSV changes.
TEST_F(PlatformTest, ReplaceRenamesOnlyTheOpenFileNeverWhatItsNameLeadsTo) {
  std::string to = dir.Path("T.csv");
  WriteFileBytes(to, "old");
  ASSERT_EQ(0, ::chmod(to.c_str(), 04755));
  test::MakeDirs(dir.Path("elsewhere"));
  std::string victim = dir.Path("elsewhere/data");
  WriteFileBytes(victim, "precious");
  ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "another file");
    Result<TemporaryFile> made = fs.CreateTemporary(dir.path(), to);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    ASSERT_FALSE(made->file->Write("new", 3));
    ASSERT_EQ(0, ::unlink(made->path.c_str()));
    if (link) {
      ASSERT_EQ(0, ::symlink(victim.c_str(), made->path.c_str()));
    } else {
      WriteFileBytes(made->path, "planted");
    }
    EXPECT_EQ(FileErrorText("rename", to, ESTALE),
              fs.Replace(*made, to).Text());
    made->file->Close();
    ASSERT_EQ(0, ::unlink(made->path.c_str()));
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(victim.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("precious", ReadFileBytes(victim));
  ASSERT_EQ(0, ::lstat(to.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(04755u, st.st_mode & 07777);
  EXPECT_EQ("old", ReadFileBytes(to));
}
#endif

#ifndef _WIN32
// FIFOs, sockets and devices named like a table or config.json fail at
// once instead of blocking the service.
TEST_F(PlatformTest, OnlyPlainFilesAreOpenedForReading) {
  std::string fifo = dir.Path("t.dbf");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  std::string device = dir.Path("d.dbf");
  ASSERT_EQ(0, ::symlink("/dev/null", device.c_str()));
  for (const std::string& path : {fifo, device}) {
    SCOPED_TRACE(path);
    const std::string expected = "open " + path + ": not a regular file";
    Result<std::unique_ptr<ReadableFile>> opened = fs.OpenForRead(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(expected, opened.error().Text());
    Result<std::string> read = fs.ReadWholeFile(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(expected, read.error().Text());
  }
}
#endif

TEST_F(PlatformTest, RemoveDeletesAFile) {
  std::string path = dir.Path("T.csv");
  WriteFileBytes(path, "x");
  ASSERT_FALSE(fs.Remove(path));
  EXPECT_FALSE(test::FileExists(path));
  EXPECT_EQ(FileErrorText("remove", path, kNotFound), fs.Remove(path).Text());
  test::MakeDirs(dir.Path("sub"));
  EXPECT_TRUE(fs.Remove(dir.Path("sub")));
  EXPECT_TRUE(test::FileExists(dir.Path("sub")));
}

#ifdef _WIN32
// Removes a tree that std::filesystem cannot reach: it does not use the
// \\?\ form that device names and long paths need.
void RemoveTree(const std::wstring& verbatim) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((verbatim + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = verbatim + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryW(verbatim.c_str());
}
#endif

// Clears a tree of device names and long paths before and after a test;
// after a failure it stays for a look.
class ScopedOddTree {
 public:
  explicit ScopedOddTree(std::string path) : path_(std::move(path)) {
    Remove();
  }
  ~ScopedOddTree() {
    if (!::testing::Test::HasFailure()) Remove();
  }
  const std::string& path() const { return path_; }

 private:
  void Remove() {
#ifdef _WIN32
    RemoveTree(L"\\\\?\\" + std::filesystem::u8path(path_).wstring());
#endif
  }
  std::string path_;
};

// Makes `path` the current directory for one scope.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::string& path)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(std::filesystem::u8path(path));
  }
  ~ScopedCurrentDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST_F(PlatformTest, DeviceNamesAndLongPathsAreOrdinaryFiles) {
  // CON.csv would be the console and NUL a bit bucket to the usual path
  // rules; long paths would fail. Neither may change what a path does.
  ScopedOddTree tree(dir.Path("tree"));
  ASSERT_FALSE(fs.MakeDir(tree.path()));
  std::string longDir = tree.path();
  while (longDir.size() < 300) {
    longDir += Separator() + std::string(40, 'd');
    Error made = fs.MakeDir(longDir);
    ASSERT_FALSE(made) << made.Text();
  }
  for (const std::string& base : {tree.path(), longDir}) {
    SCOPED_TRACE("base of " + std::to_string(base.size()) + " bytes");
    std::string nulDir = base + Separator() + "NUL";
    ASSERT_FALSE(fs.MakeDir(nulDir));
    EXPECT_TRUE(IsDirectory(fs.LStat(nulDir)));
    std::string con = nulDir + Separator() + "CON.csv";
    WriteWithPlatform(con, "header\n");
    EXPECT_EQ("header\n", Content(fs.ReadWholeFile(con)));
    EXPECT_FALSE(IsDirectory(fs.Stat(con)));
    Result<std::unique_ptr<ReadableFile>> reader = fs.OpenForRead(con);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    EXPECT_EQ("der", ReadAll(**reader, 3, 3));
    reader.value().reset();
    WriteWithPlatform(con, "new\n");
    EXPECT_EQ(std::vector<std::string>({"CON.csv"}),
              Sorted(fs.ListDir(nulDir)));
    EXPECT_EQ("new\n", Content(fs.ReadWholeFile(con)));
    ASSERT_FALSE(fs.Remove(con));
    EXPECT_EQ(std::vector<std::string>(), Sorted(fs.ListDir(nulDir)));
    // Error texts show the path as it was given.
    EXPECT_EQ(FileErrorText("open", con, kNotFound),
              fs.ReadWholeFile(con).error().Text());
  }

  // Relative paths: short texts that are long once the current directory
  // is put in front, and device names without any directory part.
  ScopedCurrentDirectory cd(tree.path());
  std::string relative = "T.csv";
  while (tree.path().size() + 1 + relative.size() <= 260) {
    relative = std::string(40, 'd') + Separator() + relative;
  }
  ASSERT_LT(relative.size(), 248u);
  for (const std::string& path :
       {relative, std::string("CON"), std::string("nul.csv")}) {
    SCOPED_TRACE(path);
    WriteWithPlatform(path, "relative\n");
    EXPECT_EQ("relative\n", Content(fs.ReadWholeFile(path)));
    EXPECT_FALSE(IsDirectory(fs.LStat(path)));
    EXPECT_FALSE(fs.Remove(path));
  }
  EXPECT_EQ(std::vector<std::string>({"NUL", std::string(40, 'd')}),
            Sorted(fs.ListDir(".")));
}

// Shares served from other systems hold names that end in a dot or a
// blank, and a setting may end in a blank: each names its own entry, never
// the one without those characters, and the texts stay as given.
TEST_F(PlatformTest, NamesEndingInADotOrABlankAreTheirOwn) {
  ScopedOddTree tree(dir.Path("tree"));
  ASSERT_FALSE(fs.MakeDir(tree.path()));
  const std::string base = tree.path() + Separator();
  const std::vector<std::string> names = {"data", "data ", "data.", "data.. "};
  for (const std::string& name : names) {
    SCOPED_TRACE("[" + name + "]");
    Error made = fs.MakeDir(base + name);
    ASSERT_FALSE(made) << made.Text();
    EXPECT_TRUE(IsDirectory(fs.LStat(base + name)));
    EXPECT_TRUE(IsDirectory(fs.Stat(base + name + Separator())));
    WriteWithPlatform(base + name + Separator() + "T.csv.", name);
  }
  EXPECT_EQ(names, Sorted(fs.ListDir(tree.path())));
  for (const std::string& name : names) {
    SCOPED_TRACE("[" + name + "]");
    const std::string csv = base + name + Separator() + "T.csv.";
    EXPECT_EQ(std::vector<std::string>{"T.csv."},
              Sorted(fs.ListDir(base + name)));
    EXPECT_EQ(name, Content(fs.ReadWholeFile(csv)));
    Result<std::unique_ptr<ReadableFile>> reader = fs.OpenForRead(csv);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    EXPECT_EQ(name.substr(0, 3), ReadAll(**reader, 0, 3));
    reader.value().reset();
    EXPECT_FALSE(fs.Stat(base + name + Separator() + "T.csv").ok());
    ASSERT_FALSE(fs.Remove(csv));
    EXPECT_EQ(FileErrorText("remove", csv, kNotFound), fs.Remove(csv).Text());
  }
  // ".." behind such an element leaves it, as everywhere else.
  EXPECT_TRUE(IsDirectory(
      fs.Stat(base + "data." + Separator() + ".." + Separator() + "data ")));
}

TEST(SystemMessage, IsOneLineWithAFallbackForUnknownCodes) {
  // 34 is a Windows text with insert markers, which stay as they are.
  for (uint32_t code : {2u, 3u, 5u, 13u, 32u, 33u, 34u, 1450u}) {
    SCOPED_TRACE(code);
    std::string text = SystemMessage(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
    EXPECT_NE(' ', text.back());
  }
  // A code with the customer bit set has no system text anywhere.
  EXPECT_EQ(kWindows ? "winapi error #536870913" : "Unknown error 536870913",
            SystemMessage(0x20000001));
}

TEST(SleepSeconds, ReturnsAtOnceForNonPositiveCountsAndSleepsOtherwise) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  SleepSeconds(0);
  SleepSeconds(-5);
  SleepSeconds(INT64_MIN);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  start = Clock::now();
  SleepSeconds(1);
  Clock::duration slept = Clock::now() - start;
  EXPECT_GE(slept, std::chrono::milliseconds(950));
  EXPECT_LT(slept, std::chrono::seconds(5));
}

// The one test of the process's stop: once requested it stays so, and no
// other test of this binary reads it.
TEST(WaitForStop, SleepsTheTimeOrUntilAStopFromElsewhere) {
  using Clock = std::chrono::steady_clock;
  InstallStopHandlers();
  ASSERT_FALSE(ProcessStop().Requested());
  Clock::time_point start = Clock::now();
  WaitForStop(0);
  WaitForStop(-3);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  start = Clock::now();
  WaitForStop(1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));

  // The request comes from another thread: SIGTERM to the process on
  // POSIX, the console control handler's thread on Windows.
  start = Clock::now();
  std::thread requester([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
#ifdef _WIN32
    RequestStop();
#else
    ::kill(::getpid(), SIGTERM);
#endif
  });
  WaitForStop(60);
  Clock::duration waited = Clock::now() - start;
  requester.join();
  EXPECT_TRUE(ProcessStop().Requested());
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // A wait after the request ends at once, on change notifications too.
  start = Clock::now();
  WaitForStop(60);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  ScopedTempDir dir;
  Result<std::unique_ptr<ChangeSource>> changes = WatchTree(
      dir.path(), [](const std::string&) { return true; }, true);
  ASSERT_TRUE(changes.ok()) << changes.error().Text();
  std::vector<ChangeNotice> notices;
  start = Clock::now();
  EXPECT_FALSE((*changes)->Wait(60000, notices));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST(ChangeDirectory, MovesTheWorkingDirectoryOrFailsNamingIt) {
  ScopedTempDir dir;
  test::MakeDirs(dir.Path("work"));
  const std::filesystem::path before = std::filesystem::current_path();
  const std::string missing = dir.Path("missing");
  Error e = ChangeDirectory(missing);
  ASSERT_TRUE(e);
  EXPECT_EQ("chdir " + missing + ": " + SystemMessage(kNotFound), e.Text());
  ASSERT_FALSE(ChangeDirectory(dir.Path("work")));
  WriteFileBytes("here.txt", "x");
  Result<std::string> absolute = AbsolutePath("here.txt");
  std::filesystem::current_path(before);
  EXPECT_EQ("x", ReadFileBytes(dir.Path("work/here.txt")));
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(dir.Path("work/here.txt"), *absolute);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  Result<std::string> path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().Text();
  const std::string name = kWindows ? "unit_tests.exe" : "unit_tests";
  ASSERT_GT(path->size(), name.size());
  EXPECT_EQ(name, path->substr(path->size() - name.size()));
  EXPECT_TRUE(test::FileExists(*path));
}

#ifdef _WIN32
// The input mode of a console of our own: QuickEdit goes off while the
// service runs and comes back at its end, every other bit untouched.
TEST(PrepareConsole, SwitchesQuickEditOffAndRestoreConsoleGivesTheModeBack) {
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console can be made here";
  HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  HANDLE output = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, input);
  ASSERT_NE(INVALID_HANDLE_VALUE, output);
  HANDLE savedOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, output);
  const DWORD found = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                      ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE |
                      ENABLE_EXTENDED_FLAGS;
  DWORD mode = 0;
  if (!::SetConsoleMode(input, found) || !::GetConsoleMode(input, &mode) ||
      mode != found) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, savedOutput);
    ::CloseHandle(input);
    ::CloseHandle(output);
    ::FreeConsole();
    GTEST_SKIP() << "this console takes no QuickEdit bit (Wine has none)";
  }
  PrepareConsole();
  ASSERT_TRUE(::GetConsoleMode(input, &mode));
  EXPECT_EQ(found & ~DWORD{ENABLE_QUICK_EDIT_MODE}, mode);
  RestoreConsole();
  ASSERT_TRUE(::GetConsoleMode(input, &mode));
  EXPECT_EQ(found, mode);
  ::SetStdHandle(STD_OUTPUT_HANDLE, savedOutput);
  ::CloseHandle(input);
  ::CloseHandle(output);
  ::FreeConsole();
}
#endif

// Points standard output or standard error at a file for one scope.
class StandardStreamRedirect {
 public:
  StandardStreamRedirect(bool error, const std::string& path) : error_(error) {
#ifdef _WIN32
    which_ = error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    saved_ = GetStdHandle(which_);
    file_ = CreateFileW(std::filesystem::u8path(path).wstring().c_str(),
                        GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    SetStdHandle(which_, file_);
#else
    int fd = error ? STDERR_FILENO : STDOUT_FILENO;
    fflush(error ? stderr : stdout);
    saved_ = dup(fd);
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, fd);
    ::close(file);
#endif
  }
  ~StandardStreamRedirect() {
#ifdef _WIN32
    SetStdHandle(which_, saved_);
    CloseHandle(file_);
#else
    dup2(saved_, error_ ? STDERR_FILENO : STDOUT_FILENO);
    ::close(saved_);
#endif
  }

 private:
  bool error_;
#ifdef _WIN32
  DWORD which_;
  HANDLE saved_;
  HANDLE file_;
#else
  int saved_;
#endif
};

TEST_F(PlatformTest, StandardStreamsGetTheBytesUnchangedWhenNoConsole) {
  // Invalid UTF-8, a carriage return and a NUL pass untouched, and a line
  // ends in a line feed alone.
  const std::string line("caf\xE9\r \xC3\xA9\0end", 13);
  std::string outPath = dir.Path("stdout.txt");
  {
    StandardStreamRedirect redirect(false, outPath);
    StandardOutput().WriteLine(line);
    StandardOutput().WriteLine("");
  }
  EXPECT_TRUE(line + "\n\n" == ReadFileBytes(outPath));
  std::string errPath = dir.Path("stderr.txt");
  {
    StandardStreamRedirect redirect(true, errPath);
    WriteStandardError("panic: x\n\n");
  }
  EXPECT_EQ("panic: x\n\n", ReadFileBytes(errPath));
}

// Two paths are one file exactly when their identities are equal: on
// Windows whatever the letter case, beyond ASCII too; on POSIX never.
TEST(PathIdentity, FollowsTheFileSystemsLetterCase) {
  const std::string a = "C:\\Out\\T\xC3\xA9st.csv";  // "Tést"
  const std::string b = "c:\\OUT\\t\xC3\x89ST.CSV";  // "tÉST"
  EXPECT_EQ(kWindows, PathIdentity(a) == PathIdentity(b));
  EXPECT_NE(PathIdentity(a), PathIdentity("C:\\Out\\Test.csv"));
  EXPECT_EQ(PathIdentity(a), PathIdentity(a));
  if (!kWindows) {
    EXPECT_EQ(a, PathIdentity(a));
  }
  // Bytes that are no text keep two names apart.
  EXPECT_NE(PathIdentity("x\xED\xA0\x80"), PathIdentity("x\xED\xA0\x81"));
}

TEST_F(PlatformTest, PathsHoldingANulByteAreRefusedNotCut) {
  // A NUL would end the text the system sees, so "a\0b" must not act on "a".
  const std::string nul = dir.Path("a") + std::string(1, '\0') + "b";
  EXPECT_FALSE(fs.Stat(nul).ok());
  EXPECT_FALSE(fs.LStat(nul).ok());
  EXPECT_TRUE(fs.MakeDir(nul));
  EXPECT_FALSE(fs.CreateTemporary(nul, nul).ok());
  EXPECT_FALSE(fs.OpenForRead(nul).ok());
  EXPECT_FALSE(fs.ReadWholeFile(nul).ok());
  EXPECT_FALSE(fs.Stat(dir.Path("a")).ok())
      << "nothing was made under the cut name";
}

#ifdef __linux__
// How many of the first `size` bytes of `path` the page cache holds.
size_t ResidentBytes(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return 0;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(MAP_FAILED, map);
  if (map == MAP_FAILED) return 0;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  EXPECT_EQ(0, ::mincore(map, size, resident.data()));
  ::munmap(map, size);
  size_t count = 0;
  for (unsigned char r : resident) count += r & 1;
  return count * page;
}

TEST_F(PlatformTest, ALargeFileLeavesThePageCacheOnceFlushed) {
  Result<TemporaryFile> made =
      fs.CreateTemporary(dir.path(), dir.Path("T.csv"));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  // Past two flushing stretches of 16 MiB, in the writer's 256 KiB blocks.
  const std::string block = Pattern(256 << 10);
  constexpr size_t kBlocks = 160;  // 40 MiB
  for (size_t i = 0; i < kBlocks; ++i) {
    ASSERT_FALSE(made->file->Write(block.data(), block.size()));
  }
  ASSERT_FALSE(made->file->Sync());
  made->file->Close();
  // The first stretch went once flushed; the bytes are all there.
  EXPECT_EQ(0u, ResidentBytes(made->path, 16 << 20));
  Result<std::unique_ptr<ReadableFile>> reader = fs.OpenForRead(made->path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  for (size_t i : {size_t{0}, size_t{70}, kBlocks - 1}) {
    EXPECT_TRUE(block == ReadAll(**reader, i * block.size(), block.size()))
        << "block " << i;
  }
}
#endif

}  // namespace
}  // namespace quessel
