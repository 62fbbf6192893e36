// Named shared memory on POSIX shared-memory objects, with the lifetime of a Windows file
// mapping: the object exists while some handle holds it, and the last holder to go takes the
// name with it, whether it closes properly or dies.
//
// POSIX objects outlive their processes, so each object NAME gets a lock file "/.NAME.lock"
// beside it (hidden, so that "/NAME" stays exactly the object that outside tools look for).
// Two byte-range locks on that file carry the lifetime. They are open-file-description locks,
// which belong to one open() and not to the whole process, so two handles in one process count
// as two holders, and the kernel drops them when a holder dies:
//   - the guard (byte 0, exclusive) serialises create, open and close of the name;
//   - the holder lock (byte 1, shared) is held by every handle for its whole life.
// Under the guard, a holder lock that can be taken exclusively means nobody holds the object:
// whatever "/NAME" is left is stale (its last holder crashed) and is replaced or removed.
//
// A closer that removes the name removes the lock file as well. Someone who opened that lock
// file just before sees, once it has the guard, that the file has no links any more and starts
// over with the new one.
//
// Views are plain mappings. They keep their memory valid after the handle closed, but only
// handles count as holders: once the last handle closed, the name belongs to the next creator.
#include "platform/shared_memory.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr off_t kGuardByte = 0;
constexpr off_t kHolderByte = 1;
constexpr mode_t kOwnerOnly = 0600;

// The object's name as shm_open wants it, and its lock file's.
std::string objectPath(const std::string& name) { return "/" + name; }
std::string lockPath(const std::string& name) { return "/." + name + ".lock"; }

int checkName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return EINVAL;
  }
  if (lockPath(name).size() - 1 > NAME_MAX) return ENAMETOOLONG;
  return 0;
}

// Sets (F_RDLCK, F_WRLCK) or clears (F_UNLCK) a lock on one byte of the lock file. Without
// `wait`, a conflicting lock fails at once with EAGAIN.
int lockByte(int fd, off_t byte, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == -1) {
    if (errno != EINTR) return errno == EACCES ? EAGAIN : errno;
  }
  return 0;
}

void releaseGuard(int lockFd) { lockByte(lockFd, kGuardByte, F_UNLCK, false); }

// Somebody else's object under our name could read what we put in it.
int checkOwner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == -1) return errno;
  return st.st_uid == ::geteuid() ? 0 : EACCES;
}

// Opens the name's lock file (creating it when `create`) and takes its guard. On success the
// caller holds the guard on `lockFd`.
int openGuarded(const std::string& name, bool create, int& lockFd) {
  const std::string path = lockPath(name);
  for (;;) {
    const int fd = ::shm_open(path.c_str(), O_RDWR | (create ? O_CREAT : 0), kOwnerOnly);
    if (fd == -1) return errno;
    struct stat st {};
    int error = ::fstat(fd, &st) == -1 ? errno : 0;
    if (error == 0 && st.st_uid != ::geteuid()) error = EACCES;
    // The mode asked of shm_open passes through the umask; make it exact.
    if (error == 0 && (st.st_mode & 07777) != kOwnerOnly && ::fchmod(fd, kOwnerOnly) == -1) error = errno;
    if (error == 0) error = lockByte(fd, kGuardByte, F_WRLCK, true);
    if (error == 0 && ::fstat(fd, &st) == -1) error = errno;
    if (error != 0) {
      ::close(fd);
      return error;
    }
    if (st.st_nlink > 0) {
      lockFd = fd;
      return 0;
    }
    ::close(fd);  // removed by the last holder of the previous object while we waited
  }
}

// Removes the name and its lock file; the caller holds the guard and no holder is left.
void removeName(const std::string& name) {
  ::shm_unlink(objectPath(name).c_str());
  ::shm_unlink(lockPath(name).c_str());
}

// Replaces whatever "/NAME" is there with a new zeroed object of `size` bytes. Its pages are
// allocated now, so that a full /dev/shm is an error here rather than a SIGBUS at first touch.
int createFresh(const std::string& name, std::size_t size, int& objectFd) {
  const std::string path = objectPath(name);
  ::shm_unlink(path.c_str());
  const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, kOwnerOnly);
  if (fd == -1) return errno;
  int error = ::fchmod(fd, kOwnerOnly) == -1 ? errno : 0;
  if (error == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == -1) error = errno;
  if (error == 0) error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (error != 0) {
    ::close(fd);
    ::shm_unlink(path.c_str());
    return error;
  }
  objectFd = fd;
  return 0;
}

}  // namespace

struct SharedMemory::Impl {
  int objectFd = -1;
  int lockFd = -1;  // holds the holder lock while the handle lives
};

SharedMemory SharedMemory::createOrOpen(const std::string& name, std::size_t size, int& error) {
  error = checkName(name);
  if (error != 0) return {};
  if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
    error = EINVAL;
    return {};
  }
  int lockFd = -1;
  error = openGuarded(name, true, lockFd);
  if (error != 0) return {};

  const bool noHolder = lockByte(lockFd, kHolderByte, F_WRLCK, false) == 0;
  int objectFd = -1;
  bool existed = false;
  if (!noHolder) {
    objectFd = ::shm_open(objectPath(name).c_str(), O_RDWR, 0);
    if (objectFd != -1) {
      existed = true;
      error = checkOwner(objectFd);
    } else if (errno != ENOENT) {
      error = errno;
    }
    // Holders but no object: someone removed it from outside. The holders keep their
    // memory; this handle starts a new object under the name.
  }
  if (error == 0 && objectFd == -1) error = createFresh(name, size, objectFd);
  // Converts an exclusive holder lock to the shared one in one step.
  if (error == 0) error = lockByte(lockFd, kHolderByte, F_RDLCK, true);

  if (error != 0) {
    if (objectFd != -1) ::close(objectFd);
    if (noHolder) removeName(name);
    releaseGuard(lockFd);
    ::close(lockFd);
    return {};
  }
  releaseGuard(lockFd);
  return SharedMemory(new Impl{objectFd, lockFd}, name, existed);
}

SharedMemory SharedMemory::openExisting(const std::string& name, int& error) {
  error = checkName(name);
  if (error != 0) return {};
  int lockFd = -1;
  error = openGuarded(name, false, lockFd);
  if (error != 0) return {};

  int objectFd = -1;
  if (lockByte(lockFd, kHolderByte, F_WRLCK, false) == 0) {
    removeName(name);  // stale: its last holder died without closing
    error = ENOENT;
  } else {
    objectFd = ::shm_open(objectPath(name).c_str(), O_RDWR, 0);
    error = objectFd == -1 ? errno : checkOwner(objectFd);
    if (error == 0) error = lockByte(lockFd, kHolderByte, F_RDLCK, true);
  }
  releaseGuard(lockFd);
  if (error != 0) {
    if (objectFd != -1) ::close(objectFd);
    ::close(lockFd);
    return {};
  }
  return SharedMemory(new Impl{objectFd, lockFd}, name, true);
}

SharedMemoryView SharedMemory::map(std::size_t length, int& error) const {
  error = 0;
  if (impl_ == nullptr) {
    error = EBADF;
    return {};
  }
  struct stat st {};
  if (::fstat(impl_->objectFd, &st) == -1) {
    error = errno;
    return {};
  }
  // Touching a mapping beyond the object's end would raise SIGBUS; refuse it here.
  if (length == 0 || length > static_cast<std::uint64_t>(st.st_size)) {
    error = EINVAL;
    return {};
  }
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, impl_->objectFd, 0);
  if (data == MAP_FAILED) {
    error = errno;
    return {};
  }
  return SharedMemoryView(data, length);
}

void SharedMemory::release() {
  ::close(impl_->objectFd);
  // Waiting for the guard cannot be refused; if it ever fails, leave the name for the next
  // creator, who treats it as stale once this lock file is closed.
  if (lockByte(impl_->lockFd, kGuardByte, F_WRLCK, true) == 0) {
    if (lockByte(impl_->lockFd, kHolderByte, F_WRLCK, false) == 0) removeName(name_);
  }
  ::close(impl_->lockFd);  // drops the holder lock and the guard together
  delete impl_;
}

void SharedMemoryView::unmap() {
  if (data_ == nullptr) return;
  ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
