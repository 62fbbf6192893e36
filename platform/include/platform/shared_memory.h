// Named shared memory with the lifetime of Windows file mappings, on every system:
// an object lives while any process holds a handle to it and vanishes when the last
// holder closes it or dies, so the next creator always starts from a zeroed object.
// Objects are readable and writable by the owning user only.
//
// On Linux the object called NAME is the POSIX shared-memory object "/NAME"
// (/dev/shm/NAME); the bookkeeping that gives it its lifetime lives beside it under
// other names. A name is a single file name: no '/', at most 249 characters. A holder
// that died leaves its files until the next createOrOpen or openExisting of the name,
// which removes them. An object found under the name that belongs to another user is
// refused (EACCES): it could read what this user puts in it.
//
// Handles are not thread-safe; distinct handles may be used from any threads and
// processes at once. Handles are not inherited by programs this process starts; a
// forked child that does not start a program must leave its copies of them alone.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace platform {

class SharedMemoryView;

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object with `size` bytes (zeroed), or opens it when a live holder
  // already has it; `existed()` tells which. An invalid handle on failure, with the
  // system error number in `error` (EINVAL for a size of 0 or an unusable name). The
  // memory is allocated at creation, so that a full system fails here.
  static SharedMemory createOrOpen(const std::string& name, std::size_t size, int& error);

  // Opens an object that some live process holds; fails (ENOENT / ERROR_FILE_NOT_FOUND)
  // when there is none.
  static SharedMemory openExisting(const std::string& name, int& error);

  bool valid() const { return impl_ != nullptr; }
  explicit operator bool() const { return valid(); }
  bool existed() const { return existed_; }
  // The name it was opened by; empty on an invalid handle.
  const std::string& name() const { return name_; }

  // Maps the first `length` bytes read-write. An invalid view on failure, with the
  // system error number in `error`; a length of 0 or beyond the object's size fails
  // (EINVAL) rather than faulting at first touch. The size is the creator's: a later
  // createOrOpen that asks for more attaches to the object as it is.
  SharedMemoryView map(std::size_t length, int& error) const;

  // Releases the handle now (the destructor does the same).
  void close();

 private:
  // What the system holds open for the handle; the name and whether it existed are the same on
  // every system and stay here.
  struct Impl;
  SharedMemory(Impl* impl, std::string name, bool existed) : impl_(impl), name_(std::move(name)), existed_(existed) {}
  // The system's part of close(): releases what impl_ holds and frees it.
  void release();
  Impl* impl_ = nullptr;
  std::string name_;
  bool existed_ = false;
};

// A mapped view; unmapped when destroyed. It stays usable after its handle closed and
// keeps its memory alive as long as it exists. Only handles hold the name, though: once
// the last handle of an object closed, a new creator gets a new, zeroed object, which
// remaining views do not see. Keep the handle as long as the view.
class SharedMemoryView {
 public:
  SharedMemoryView() = default;
  ~SharedMemoryView();
  SharedMemoryView(SharedMemoryView&& other) noexcept;
  SharedMemoryView& operator=(SharedMemoryView&& other) noexcept;
  SharedMemoryView(const SharedMemoryView&) = delete;
  SharedMemoryView& operator=(const SharedMemoryView&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool valid() const { return data_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void unmap();

 private:
  friend class SharedMemory;
  SharedMemoryView(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
