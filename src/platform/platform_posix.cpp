// POSIX implementation of the platform layer.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "../case_folding.h"
#include "../temporary_name.h"
#include "../utils.h"
#include "background_flush.h"
#include "platform.h"
#include "stop_wake.h"

namespace quessel {

namespace {

Error fileError(std::string_view op, std::string_view path, int code) {
  std::string text;
  text.reserve(op.size() + path.size() + 48);
  text.append(op).append(" ").append(path).append(": ");
  text.append(SystemMessage(static_cast<uint32_t>(code)));
  return Error(std::move(text), static_cast<uint32_t>(code));
}

Error notPlainFileError(std::string_view path) {
  std::string text = "open ";
  text.append(path).append(": not a regular file");
  return Error(std::move(text));
}

// Retries a call interrupted by a signal; returns its result otherwise.
template <typename F>
auto retryEintr(F call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// The system calls take NUL-terminated texts: a path holding a NUL byte
// would silently name a shorter path, so it is refused instead.
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opens `path` for reading without ever waiting: O_NONBLOCK keeps a FIFO
// without a writer from blocking the open, and anything but a plain file is
// then refused, so the watch loop cannot hang on a FIFO, socket or device
// named like a table or config.json. For a plain file the flag changes
// nothing.
Result<int> openPlainForRead(const std::string& path) {
  if (hasNul(path)) return fileError("open", path, EINVAL);
  Fd fd(retryEintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }));
  if (fd.get() < 0) return fileError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fileError("open", path, errno);
  if (S_ISDIR(st.st_mode)) return fileError("open", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return notPlainFileError(path);
  return fd.Release();
}

// A number for a temporary file's name. Exclusive creation keeps two
// writers apart whatever the number; randomness only keeps retries rare.
uint64_t randomNumber() {
  uint64_t number = 0;
  if (::getrandom(&number, sizeof number, GRND_NONBLOCK) == sizeof number)
    return number;
  static std::atomic<uint64_t> counter{0};
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  number = static_cast<uint64_t>(now.tv_sec) * 1000000007u ^
           static_cast<uint64_t>(now.tv_nsec) ^
           (static_cast<uint64_t>(::getpid()) << 40) ^
           (counter++ * 0x9E3779B97F4A7C15u);
  return number;
}

FileId idOf(const struct stat& st) {
  FileId id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return id;
}

FileStatus statusOf(const struct stat& st) {
  FileStatus status;
  status.isDirectory = S_ISDIR(st.st_mode);
  status.special =
      !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
  status.modTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                   static_cast<int64_t>(st.st_mtim.tv_nsec);
  return status;
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path)
      : fd_(fd), path_(std::move(path)) {}
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
    ssize_t n = retryEintr([&] {
      return ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
    });
    if (n < 0) return fileError("read", path_, errno);
    return static_cast<size_t>(n);
  }

 private:
  Fd fd_;
  std::string path_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path)
      : fd_(fd),
        path_(std::move(path)),
        flush_([this] { return flushData(); }) {}
  Error Write(const char* data, size_t size) override {
    while (size > 0) {
      ssize_t n = retryEintr([&] { return ::write(fd_.get(), data, size); });
      if (n < 0) return fileError("write", path_, errno);
      data += n;
      size -= static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
    }
    startWriteback();
    return Error();
  }
  Error Sync() override {
    if (int code = flush_.Finish()) return fileError("write", path_, code);
    if (cut_ && retryEintr([&] {
                  return ::ftruncate(fd_.get(), static_cast<off_t>(cutAt_));
                }) != 0) {
      return fileError("write", path_, errno);
    }
    if (retryEintr([&] { return ::fsync(fd_.get()); }) != 0)
      return fileError("write", path_, errno);
    return Error();
  }
  Error SetModTime(int64_t modTime) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // Floor division, so times before 1970 keep a nanosecond part in range.
    int64_t seconds = modTime / 1000000000;
    int64_t nanos = modTime % 1000000000;
    if (nanos < 0) {
      nanos += 1000000000;
      --seconds;
    }
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(nanos);
    if (::futimens(fd_.get(), times) != 0)
      return fileError("write", path_, errno);
    return Error();
  }
  void Close() override {
    (void)flush_.Finish();
    fd_.Close();
  }
  // The open descriptor; negative once closed.
  int Descriptor() const { return fd_.get(); }
  // Makes Sync end the file at `length` first.
  void CutAtSync(uint64_t length) {
    cut_ = true;
    cutAt_ = length;
  }

 private:
  // A CSV is synced before it replaces the old one. Left to itself the
  // kernel writes nothing back until that sync, which then waits for the
  // whole file (0.15 s for a 67 MB CSV here, a third of the conversion).
  // Starting the writeback of every finished stretch while the conversion
  // goes on leaves the sync only the last stretch and the metadata. Errors
  // are not lost by ignoring them here: the sync reports them.
  //
  // The writeback alone still leaves the storage's own cache to the sync:
  // every 16 MiB the data written so far is flushed on another thread
  // (see BackgroundFlush), which took 0.03 s off the sync of a 67 MB CSV.
  // A small file never starts that thread.
  void startWriteback() {
#ifdef __linux__
    constexpr uint64_t kStretch = uint64_t{1} << 20;
    constexpr uint64_t kFlushStretch = uint64_t{16} << 20;
    if (written_ - writtenBack_ < kStretch) return;
    ::sync_file_range(fd_.get(), static_cast<off_t>(writtenBack_),
                      static_cast<off_t>(written_ - writtenBack_),
                      SYNC_FILE_RANGE_WRITE);
    writtenBack_ = written_;
    if (written_ - flushed_ >= kFlushStretch) {
      flushed_ = written_;
      flushUpTo_.store(written_, std::memory_order_relaxed);
      flush_.Request();
    }
#endif
  }

  // Once flushed, the written bytes leave the page cache: a CSV of a
  // large table would otherwise take as much fresh memory as it has
  // bytes, and on a virtual machine that hands free memory back to its
  // host, each new page costs the host a fault: a 1.2 GB CSV was written
  // at a fourth of the speed per byte of a 67 MB one. Dropped, the pages
  // of one stretch serve the next, and the file's footprint stays about
  // two stretches whatever its size. The pages are clean after the
  // flush, so dropping them loses nothing.
  int flushData() {
    const uint64_t upTo = flushUpTo_.load(std::memory_order_relaxed);
    int result = retryEintr([&] { return ::fdatasync(fd_.get()); });
    if (result != 0) return errno;
#ifdef __linux__
    if (upTo > dropped_) {
      (void)::posix_fadvise(fd_.get(), static_cast<off_t>(dropped_),
                            static_cast<off_t>(upTo - dropped_),
                            POSIX_FADV_DONTNEED);
      dropped_ = upTo;
    }
#endif
    return 0;
  }

  Fd fd_;
  std::string path_;
  uint64_t written_ = 0;      // bytes written so far
  uint64_t writtenBack_ = 0;  // bytes whose writeback has been started
  bool cut_ = false;          // Sync ends the file at cutAt_ first
  uint64_t cutAt_ = 0;
  uint64_t flushed_ = 0;  // bytes whose flush has been asked for
  // What the flushing thread reads of the writer's count, and what it
  // has dropped from the page cache.
  std::atomic<uint64_t> flushUpTo_{0};
  uint64_t dropped_ = 0;
  // Declared after the descriptor, so that it ends before the descriptor
  // is closed.
  BackgroundFlush flush_;
};

// The kind of an entry by its d_type: a symbolic link is no directory,
// whatever it points to. Some file systems (and old ones over NFS) leave
// d_type unknown.
ListedKind kindOfType(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return ListedKind::directory;
    case DT_REG:
      return ListedKind::file;
    case DT_UNKNOWN:
      return ListedKind::unknown;
    default:
      return ListedKind::other;
  }
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadWholeFile(const std::string& path) override {
    Result<int> opened = openPlainForRead(path);
    if (!opened.ok()) return opened.error();
    Fd fd(*opened);
    std::string data;
    char chunk[65536];
    for (;;) {
      ssize_t n =
          retryEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
      if (n < 0) return fileError("read", path, errno);
      if (n == 0) break;
      data.append(chunk, static_cast<size_t>(n));
    }
    return data;
  }

  Result<FileStatus> Stat(const std::string& path) override {
    struct stat st;
    if (hasNul(path)) return fileError("stat", path, EINVAL);
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
    return statusOf(st);
  }

  Result<FileStatus> LStat(const std::string& path) override {
    // lstat itself follows a link when the text ends in '/', which is the
    // rule the walk wants for a configured directory written that way.
    struct stat st;
    if (hasNul(path)) return fileError("lstat", path, EINVAL);
    if (::lstat(path.c_str(), &st) != 0) return fileError("lstat", path, errno);
    return statusOf(st);
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& path) override {
    if (hasNul(path)) return fileError("open", path, EINVAL);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return fileError("open", path, errno);
    std::vector<DirEntry> names;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        int code = errno;
        ::closedir(dir);
        if (code != 0) return fileError("readdir", path, code);
        return names;
      }
      const char* name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      names.push_back(DirEntry{name, kindOfType(entry->d_type)});
    }
  }

  Error MakeDir(const std::string& path) override {
    if (hasNul(path)) return fileError("mkdir", path, EINVAL);
    if (::mkdir(path.c_str(), 0755) != 0)
      return fileError("mkdir", path, errno);
    return Error();
  }

  Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) override {
    Result<int> opened = openPlainForRead(path);
    if (!opened.ok()) return opened.error();
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(*opened, path));
  }

  Result<TemporaryFile> CreateTemporary(const std::string& dir,
                                        const std::string& shownPath) override {
    if (hasNul(dir)) return fileError("open", shownPath, EINVAL);
    // O_EXCL never opens an existing entry and, with O_NOFOLLOW, never
    // follows a link, even a dangling one. The lock tells
    // RemoveAbandoned that a writer is alive; a remover that locked the
    // new file first, or already unlinked it, sends us to another name.
    int code = EEXIST;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string path =
          JoinPath(dir, TemporaryName(randomNumber()), PathStyle::posix);
      Fd fd(retryEintr([&] {
        return ::open(path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
      }));
      if (fd.get() < 0) {
        code = errno;
        if (code == EEXIST) continue;
        return fileError("open", shownPath, code);
      }
      if (retryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) !=
          0) {
        // A file system without locks gets none; RemoveAbandoned cannot
        // lock such files either and leaves them.
        if (errno == EWOULDBLOCK) continue;
      }
      struct stat st;
      if (::fstat(fd.get(), &st) != 0)
        return fileError("open", shownPath, errno);
      if (st.st_nlink == 0) continue;
      TemporaryFile created;
      created.file.reset(new PosixWritableFile(fd.Release(), shownPath));
      created.path = std::move(path);
      return created;
    }
    return fileError("open", shownPath, code);
  }

  Error RemoveAbandoned(const std::string& path) override {
    if (hasNul(path)) return fileError("remove", path, EINVAL);
    Fd fd(retryEintr([&] {
      return ::open(path.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    }));
    if (fd.get() < 0) return fileError("remove", path, errno);
    struct stat held;
    if (::fstat(fd.get(), &held) != 0) return fileError("remove", path, errno);
    if (!S_ISREG(held.st_mode)) return fileError("remove", path, EPERM);
    if (retryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      return fileError("remove", path, errno);
    }
    // Unlinked only while locked, and only when the name still leads to the
    // file that was locked.
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0)
      return fileError("remove", path, errno);
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      return fileError("remove", path, ESTALE);
    }
    if (::unlink(path.c_str()) != 0) return fileError("remove", path, errno);
    return Error();
  }

  Error CheckNotHeld(const std::string&) override { return Error(); }

  Result<std::unique_ptr<WritableFile>> OpenForOverwrite(
      const std::string& path, uint64_t length) override {
    if (hasNul(path)) return fileError("open", path, EINVAL);
    Fd fd(retryEintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }));
    if (fd.get() < 0) return fileError("open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fileError("open", path, errno);
    if (!S_ISREG(st.st_mode)) return notPlainFileError(path);
    const auto old = static_cast<uint64_t>(st.st_size);
    if (length > old) {
      // Blocks, not a sparse end: a full volume must fail now, while the
      // old content is whole. What was added is taken back.
      int code = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(length));
      if (code != 0) {
        if (::ftruncate(fd.get(), st.st_size) != 0) {
          // The length stays; the old bytes are whole before it.
        }
        return fileError("write", path, code);
      }
    }
    auto file = std::make_unique<PosixWritableFile>(fd.Release(), path);
    file->CutAtSync(length);
    return std::unique_ptr<WritableFile>(std::move(file));
  }

  Error CheckReplaceable(const std::string&) override { return Error(); }

  Error Replace(TemporaryFile& from, const std::string& to) override {
    // Only the descriptor is trusted: whoever else may write the output
    // directory could have put a link or another file under the temporary
    // name meanwhile, and nothing the name leads to is ever changed.
    auto* file = dynamic_cast<PosixWritableFile*>(from.file.get());
    if (file == nullptr || file->Descriptor() < 0)
      return fileError("rename", to, EBADF);
    if (hasNul(from.path) || hasNul(to)) return fileError("rename", to, EINVAL);
    const int fd = file->Descriptor();
    // The new file takes over the old one's permission bits, so a CSV that
    // an administrator made unreadable for others stays so; the special
    // bits never, as a CSV is no program. A file system without modes
    // refuses the change, which costs nothing.
    struct stat old;
    if (::stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      (void)::fchmod(fd, old.st_mode & 0777);
    }
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0) return fileError("rename", to, errno);
    if (::lstat(from.path.c_str(), &named) != 0)
      return fileError("rename", to, errno);
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      return fileError("rename", to, ESTALE);
    }
    if (::rename(from.path.c_str(), to.c_str()) != 0)
      return fileError("rename", to, errno);
    if (from.durable) syncParentDirectory(to);
    return Error();
  }

  int64_t CurrentTime() override {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 +
           static_cast<int64_t>(now.tv_nsec);
  }

  Error Remove(const std::string& path) override {
    if (hasNul(path)) return fileError("remove", path, EINVAL);
    if (::unlink(path.c_str()) != 0) return fileError("remove", path, errno);
    return Error();
  }

  Result<AppendFile> OpenForAppend(const std::string& path) override {
    if (hasNul(path)) return fileError("open", path, EINVAL);
    // O_APPEND makes every write land at the end as one piece, whoever
    // else appends or cuts the file.
    Fd fd(retryEintr([&] {
      return ::open(
          path.c_str(),
          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
          0666);
    }));
    if (fd.get() < 0) return fileError("open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fileError("open", path, errno);
    if (!S_ISREG(st.st_mode)) return notPlainFileError(path);
    AppendFile opened;
    opened.size = static_cast<uint64_t>(st.st_size);
    opened.id = idOf(st);
    opened.file.reset(new PosixWritableFile(fd.Release(), path));
    return opened;
  }

  Result<NamedFile> Identify(const std::string& path) override {
    struct stat st;
    if (hasNul(path)) return fileError("stat", path, EINVAL);
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
    NamedFile named;
    named.id = idOf(st);
    named.size = static_cast<uint64_t>(st.st_size);
    return named;
  }

  std::string IdentityOf(const std::string& path) override {
    return caseFolding_.IdentityOf(*this, path);
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (hasNul(from) || hasNul(to)) return fileError("rename", from, EINVAL);
    if (::rename(from.c_str(), to.c_str()) != 0)
      return fileError("rename", from, errno);
    return Error();
  }

 private:
  // What each output directory does with letter case, for the run.
  CaseFoldingDirectories caseFolding_;

  // Makes the rename itself durable; without it a power loss can bring the
  // old name back even though the new content was synced.
  static void syncParentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir =
        slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }
};

class PosixConsole final : public Console {
 public:
  PosixConsole() {
    // A reader that closes the pipe must not end an unattended service.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void WriteLine(std::string_view line) override {
    line_.assign(line);
    line_.push_back('\n');
    const char* p = line_.data();
    size_t left = line_.size();
    while (left > 0) {
      ssize_t n = retryEintr([&] { return ::write(STDOUT_FILENO, p, left); });
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::string line_;
};

}  // namespace

PathStyle NativePathStyle() { return PathStyle::posix; }

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

Console& StandardOutput() {
  static PosixConsole console;
  return console;
}

void WriteStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retryEintr(
        [&] { return ::write(STDERR_FILENO, bytes.data(), bytes.size()); });
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Renaming and writing never wait for other programs here.
bool IsTransientHold(const Error&) { return false; }

void SleepSeconds(int64_t seconds) {
  if (seconds <= 0) return;
  struct timespec left;
  // time_t is 64-bit on every target we build; the clamp keeps an interval
  // of centuries from wrapping into a short or negative sleep.
  constexpr int64_t kMax = INT64_MAX / 2;
  left.tv_sec = static_cast<time_t>(seconds > kMax ? kMax : seconds);
  left.tv_nsec = 0;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void SleepMilliseconds(uint32_t milliseconds) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A terminal has no mode that holds output on a click.
void PrepareConsole() {}
void RestoreConsole() {}

namespace {

// The stop request wakes a waiting sleep through a pipe: writing to it is
// one of the few things a signal handler may do.
std::atomic<int> wakeWriteFd{-1};
int wakeReadFd = -1;
std::once_flag wakeOnce;

void makeWakePipe() {
  std::call_once(wakeOnce, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeReadFd = fds[0];
    wakeWriteFd.store(fds[1]);
  });
}

void wake() {
  int fd = wakeWriteFd.load();
  if (fd < 0) return;
  char byte = 1;
  // A full pipe is awake already; errno belongs to the interrupted code.
  int saved = errno;
  (void)!::write(fd, &byte, 1);
  errno = saved;
}

void onStopSignal(int) {
  ProcessStop().Request();
  wake();
}

void onReloadSignal(int) {
  ProcessStop().RequestReload();
  wake();
}

}  // namespace

StopToken& ProcessStop() {
  static StopToken stop;
  return stop;
}

void InstallStopHandlers() {
  ProcessStop();
  makeWakePipe();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call returns, and the code around it looks
  // at the request.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = onReloadSignal;
  ::sigaction(SIGHUP, &action, nullptr);
}

int StopWakeDescriptor() {
  makeWakePipe();
  return wakeReadFd;
}

void RequestStop() {
  makeWakePipe();
  ProcessStop().Request();
  wake();
}

void RequestReload() {
  makeWakePipe();
  ProcessStop().RequestReload();
  wake();
}

void WaitForStop(int64_t seconds) {
  makeWakePipe();
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  constexpr int64_t kMax = INT64_MAX / 2000;
  const int64_t totalMs = (seconds > kMax ? kMax : seconds) * 1000;
  for (;;) {
    if (ProcessStop().WakeRequested()) return;
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsedMs =
        (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
        (static_cast<int64_t>(now.tv_nsec) - start.tv_nsec) / 1000000;
    int64_t leftMs = totalMs - elapsedMs;
    if (leftMs <= 0) return;
    struct pollfd wait = {wakeReadFd, POLLIN, 0};
    int timeout = static_cast<int>(leftMs < INT_MAX ? leftMs : INT_MAX);
    if (wakeReadFd < 0) {
      SleepMilliseconds(static_cast<uint32_t>(timeout < 100 ? timeout : 100));
      continue;
    }
    if (::poll(&wait, 1, timeout) > 0) {
      char drain[64];
      while (::read(wakeReadFd, drain, sizeof drain) > 0) {
      }
    }
  }
}

LocalTime CurrentLocalTime() {
  time_t now = ::time(nullptr);
  struct tm local;
  LocalTime time;
  if (::localtime_r(&now, &local) == nullptr) return time;
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  time.utcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  return time;
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

Result<std::string> StateDirectory() {
  // Only an absolute XDG_STATE_HOME counts, as the base directory rules say.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    return JoinPath(state, "quessel", PathStyle::posix);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return JoinPath(home, ".local/state/quessel", PathStyle::posix);
  }
  return Error("state folder: neither XDG_STATE_HOME nor HOME is set");
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Error ChangeDirectory(const std::string& dir) {
  if (hasNul(dir)) return fileError("chdir", dir, EINVAL);
  if (::chdir(dir.c_str()) != 0) return fileError("chdir", dir, errno);
  return Error();
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path, PathStyle::posix);
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return fileError("abs", path, errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath(cwd, path, PathStyle::posix);
}

Result<std::string> ExecutablePath() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return fileError("exe", "/proc/self/exe", errno);
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string SystemMessage(uint32_t code) {
  char buffer[256];
  // The GNU strerror_r returns the text; it may or may not use the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text;
}

Error PathNotFoundError(std::string_view op, std::string_view path) {
  return fileError(op, path, ENOTDIR);
}

Error IsDirectoryError(std::string_view op, std::string_view path) {
  return fileError(op, path, EISDIR);
}

std::string PathIdentity(std::string_view path) { return std::string(path); }

void ExitProcess(int status) { ::_exit(status); }

namespace {

// The C library's names for the Windows and DOS code pages by number.
std::string iconvName(uint32_t codePage) {
  if (codePage == 10000) return "MACINTOSH";
  if (codePage == 20866) return "KOI8-R";
  if (codePage == 21866) return "KOI8-U";
  if (codePage == 28603) return "ISO-8859-13";
  if (codePage == 28605) return "ISO-8859-15";
  if (codePage > 28590 && codePage < 28600) {
    return "ISO-8859-" + std::to_string(codePage - 28590);
  }
  return "CP" + std::to_string(codePage);
}

class IconvDecoder final : public CodePageDecoder {
 public:
  explicit IconvDecoder(iconv_t cd) : cd_(cd) {}
  IconvDecoder(const IconvDecoder&) = delete;
  IconvDecoder& operator=(const IconvDecoder&) = delete;
  ~IconvDecoder() override { iconv_close(cd_); }

  size_t ToUTF8(std::string_view bytes, char* out) override {
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* next = out;
    size_t outLeft = kUTF8BytesPerByte * bytes.size();
    // Each text starts afresh, whatever the last one left.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    while (inLeft > 0) {
      if (iconv(cd_, &in, &inLeft, &next, &outLeft) !=
          static_cast<size_t>(-1)) {
        break;
      }
      // A byte that begins no character (EILSEQ) or a character cut off at
      // the end of the text (EINVAL) becomes U+FFFD, and the converter
      // goes on with the next byte; each such byte takes at most the
      // room it had.
      if ((errno != EILSEQ && errno != EINVAL) || outLeft < 3) break;
      iconv(cd_, nullptr, nullptr, &next, &outLeft);
      if (outLeft < 3) break;
      std::memcpy(next, "\xEF\xBF\xBD", 3);
      next += 3;
      outLeft -= 3;
      // The C library's UHC (949) converter reports some undefined pairs
      // after taking both bytes in; there is no byte left to skip then.
      if (inLeft == 0) break;
      ++in;
      --inLeft;
    }
    // Vietnamese (1258) holds a letter back until it knows whether an
    // accent follows; the text's end releases it.
    iconv(cd_, nullptr, nullptr, &next, &outLeft);
    return static_cast<size_t>(next - out);
  }

 private:
  iconv_t cd_;
};

}  // namespace

SystemCodePages SystemTextCodePages() { return SystemCodePages{437, 1252}; }

Result<std::unique_ptr<CodePageDecoder>> OpenCodePageDecoder(
    uint32_t codePage) {
  iconv_t cd = iconv_open("UTF-8", iconvName(codePage).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Errorf("code page %d: no converter on this system", codePage);
  }
  return std::unique_ptr<CodePageDecoder>(new IconvDecoder(cd));
}

}  // namespace quessel
