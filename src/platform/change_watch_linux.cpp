// Change notifications through inotify: one watch per folder, added as
// folders arrive and dropped as they go.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>

#include "change_watch.h"
#include "platform.h"
#include "stop_wake.h"

namespace quessel {

namespace {

constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                             IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_EXCL_UNLINK | IN_ONLYDIR;

Error watchError(const std::string& path, int code) {
  return Error("watch " + path + ": " +
               (code == ENOSPC ? std::string("the system's limit of watched "
                                             "folders (fs.inotify.max_user_"
                                             "watches) is reached")
                               : SystemMessage(static_cast<uint32_t>(code))));
}

std::string below(const std::string& folder, const char* name) {
  return folder.empty() ? std::string(name) : folder + '/' + name;
}

class InotifySource : public ChangeSource {
 public:
  InotifySource(int fd, std::string root, FolderFilter watchFolder,
                bool endAtStop)
      : fd_(fd),
        root_(std::move(root)),
        watchFolder_(std::move(watchFolder)),
        endAtStop_(endAtStop) {}
  ~InotifySource() override { ::close(fd_); }

  // Watches the folder `relative` and the folders below it that the filter
  // accepts; with `found`, every file met is a notice, since it may have
  // arrived before its folder was watched.
  Error AddTree(const std::string& relative, std::vector<ChangeNotice>* found) {
    std::vector<std::string> pending{relative};
    while (!pending.empty()) {
      std::string folder = std::move(pending.back());
      pending.pop_back();
      const std::string path = pathOf(folder);
      // The root may be a link that ends in a separator; nothing below it
      // is followed.
      const uint32_t follow = folder.empty() ? 0 : IN_DONT_FOLLOW;
      const int wd = ::inotify_add_watch(fd_, path.c_str(), kEvents | follow);
      if (wd < 0) {
        const int code = errno;
        // A folder that went again, or that the account may not read, is
        // no loss of the watch; the root and the system's limits are.
        if (!folder.empty() &&
            (code == ENOENT || code == ENOTDIR || code == EACCES)) {
          continue;
        }
        return watchError(path, code);
      }
      folders_[wd] = folder;
      DIR* dir = ::opendir(path.c_str());
      if (dir == nullptr) continue;
      while (const struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' &&
            (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
          continue;
        }
        std::string child = below(folder, name);
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat status;
          isFolder = ::lstat(pathOf(child).c_str(), &status) == 0 &&
                     S_ISDIR(status.st_mode);
        }
        if (isFolder) {
          if (watchFolder_(child)) pending.push_back(std::move(child));
        } else if (found != nullptr) {
          found->push_back(ChangeNotice{std::move(child), false});
        }
      }
      ::closedir(dir);
    }
    return Error();
  }

  Error Wait(uint32_t milliseconds,
             std::vector<ChangeNotice>& notices) override {
    struct pollfd fds[2] = {
        {fd_, POLLIN, 0}, {endAtStop_ ? StopWakeDescriptor() : -1, POLLIN, 0}};
    const int timeout =
        milliseconds > INT32_MAX ? INT32_MAX : static_cast<int>(milliseconds);
    if (endAtStop_ && ProcessStop().WakeRequested()) return Error();
    if (::poll(fds, fds[1].fd < 0 ? 1 : 2, timeout) <= 0) return Error();
    // A reload's byte, left in the pipe, would end every later wait at
    // once; a stop's stays for the waits that end the service.
    if ((fds[1].revents & POLLIN) != 0 && !ProcessStop().Requested()) {
      char drain[64];
      while (::read(fds[1].fd, drain, sizeof drain) > 0) {
      }
    }
    if ((fds[0].revents & POLLIN) == 0) return Error();
    // One read a wait: what does not fit is the next wait's, so a tree
    // written to without pause cannot hold the caller here.
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return Error();
      return watchError(root_, errno);
    }
    return take(static_cast<size_t>(got), notices);
  }

 private:
  std::string pathOf(const std::string& relative) const {
    if (relative.empty()) return root_;
    return root_.back() == '/' ? root_ + relative : root_ + '/' + relative;
  }

  Error take(size_t size, std::vector<ChangeNotice>& notices) {
    for (size_t at = 0; at + sizeof(struct inotify_event) <= size;) {
      const auto* event =
          reinterpret_cast<const struct inotify_event*>(buffer_ + at);
      at += sizeof(struct inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        notices.push_back(ChangeNotice{std::string(), true});
        // Folders made while events were dropped are watched now.
        if (Error e = AddTree(std::string(), nullptr)) return e;
        continue;
      }
      auto folder = folders_.find(event->wd);
      if (folder == folders_.end()) continue;
      if (event->mask & IN_IGNORED) {
        if (folder->second.empty()) {
          return watchError(root_, ENOENT);
        }
        folders_.erase(folder);
        continue;
      }
      if (event->len == 0) continue;
      std::string child = below(folder->second, event->name);
      if (event->mask & IN_ISDIR) {
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          if (watchFolder_(child)) {
            if (Error e = AddTree(child, &notices)) return e;
          }
        } else if (event->mask & IN_MOVED_FROM) {
          forget(child);
        }
        continue;
      }
      notices.push_back(ChangeNotice{std::move(child), false});
    }
    return Error();
  }

  // A folder moved away keeps its watches, under names that are no longer
  // its own: they go, and the folder is watched anew where it arrives.
  void forget(const std::string& relative) {
    const std::string prefix = relative + '/';
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->second == relative ||
          it->second.compare(0, prefix.size(), prefix) == 0) {
        ::inotify_rm_watch(fd_, it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const int fd_;
  const std::string root_;
  const FolderFilter watchFolder_;
  const bool endAtStop_;
  std::unordered_map<int, std::string> folders_;
  alignas(struct inotify_event) char buffer_[64 * 1024];
};

}  // namespace

Result<std::unique_ptr<ChangeSource>> WatchTree(const std::string& root,
                                                const FolderFilter& watchFolder,
                                                bool endAtStop) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return watchError(root, errno);
  auto source =
      std::make_unique<InotifySource>(fd, root, watchFolder, endAtStop);
  if (Error e = source->AddTree(std::string(), nullptr)) return e;
  return std::unique_ptr<ChangeSource>(std::move(source));
}

int64_t MonotonicMilliseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace quessel
