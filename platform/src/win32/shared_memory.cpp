// Named shared memory on Windows file mappings backed by the paging file. Windows gives these the
// lifetime that the interface promises: the name lives while some handle holds the object, and
// the last handle to close, properly or with a dying process, takes it away. Views keep their
// memory but not the name.
//
// The object called NAME is the mapping "Local\NAME": one per logon session, which is where the
// host's processes and the programs they start run. It is created with a security descriptor
// that lets only the current user in, and an object found under the name whose owner is
// somebody else is refused (ERROR_ACCESS_DENIED): it could read what this user puts in it.
//
// The system knows an object's size only in whole pages, so the creator makes the object a few
// bytes longer and keeps the size it was asked for in the last 8 bytes, beyond what anyone maps:
// a view longer than that size is refused, as on every platform.
//
// Error numbers are the system's (GetLastError), except for the arguments that this layer
// refuses itself before asking the system: those are EINVAL, as on every platform.
#include "platform/shared_memory.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "wide_text.h"

namespace platform {

namespace {

// A name is one component of the session's namespace, and the same names work on every
// platform: no backslash (which would reach into another namespace) and no slash.
int checkName(const std::string& name) {
  return name.empty() || name.find_first_of(std::string("\\/\0", 3)) != std::string::npos ? EINVAL : 0;
}

std::wstring objectName(const std::string& name) { return L"Local\\" + win32::widen(name); }

struct LocalMemory {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The current user's SID as text ("S-1-5-21-..."), empty when the token cannot be read.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD length = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::unique_ptr<BYTE[]> buffer(new BYTE[length > 0 ? length : 1]);
  std::wstring text;
  if (length > 0 && ::GetTokenInformation(token, TokenUser, buffer.get(), length, &length)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
      text = sid;
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return text;
}

// Owned by the current user, full access for that user and nobody else (a protected DACL, so
// that nothing is inherited from the namespace).
std::unique_ptr<void, LocalMemory> ownerOnlyDescriptor(DWORD& error) {
  const std::wstring sid = currentUserSid();
  if (sid.empty()) {
    error = ::GetLastError() != 0 ? ::GetLastError() : ERROR_NO_SUCH_USER;
    return nullptr;
  }
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    error = ::GetLastError();
    return nullptr;
  }
  error = 0;
  return std::unique_ptr<void, LocalMemory>(descriptor);
}

// 0 when the mapping belongs to the current user.
DWORD checkOwner(HANDLE mapping) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(mapping, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                        nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  std::unique_ptr<void, LocalMemory> release(descriptor);
  const std::wstring sid = currentUserSid();
  wchar_t* ownerText = nullptr;
  if (owner == nullptr || !::ConvertSidToStringSidW(owner, &ownerText)) return ERROR_ACCESS_DENIED;
  const bool mine = sid == ownerText;
  ::LocalFree(ownerText);
  return mine ? 0 : ERROR_ACCESS_DENIED;
}

// Room for the size behind the object's bytes, the whole rounded up to pages.
constexpr std::uint64_t kSizeTrailer = sizeof(std::uint64_t);

std::uint64_t sectionLength(std::uint64_t size) {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::uint64_t page = system.dwPageSize;
  return (size + kSizeTrailer + page - 1) / page * page;
}

// The section's length as the system keeps it.
bool sectionLength(HANDLE mapping, std::uint64_t& length) {
  struct SectionBasicInformation {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
  };
  using QuerySection = LONG(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
  static const auto query = reinterpret_cast<QuerySection>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
  if (query == nullptr) return false;
  SectionBasicInformation info{};
  if (query(mapping, 0 /* SectionBasicInformation */, &info, sizeof info, nullptr) < 0) return false;
  length = static_cast<std::uint64_t>(info.size.QuadPart);
  return length >= kSizeTrailer;
}

// Maps the section's last bytes, where the size lives; views start at multiples of the
// allocation granularity. Null on failure, with the system's error in GetLastError.
std::atomic<std::uint64_t>* mapSizeTrailer(HANDLE mapping, std::uint64_t length, void*& view) {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::uint64_t trailer = length - kSizeTrailer;
  const std::uint64_t start = trailer / system.dwAllocationGranularity * system.dwAllocationGranularity;
  view = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, static_cast<DWORD>(start >> 32),
                         static_cast<DWORD>(start), static_cast<SIZE_T>(length - start));
  if (view == nullptr) return nullptr;
  return reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<char*>(view) + (trailer - start));
}

// Writes (size != 0) or reads the size the creator asked for. An object whose creator has not
// written it yet counts with all its bytes but the trailer.
DWORD exchangeSize(HANDLE mapping, std::uint64_t length, std::uint64_t& size) {
  void* view = nullptr;
  std::atomic<std::uint64_t>* stored = mapSizeTrailer(mapping, length, view);
  if (stored == nullptr) return ::GetLastError();
  if (size != 0) {
    stored->store(size, std::memory_order_release);
  } else {
    size = stored->load(std::memory_order_acquire);
    if (size == 0 || size > length - kSizeTrailer) size = length - kSizeTrailer;
  }
  ::UnmapViewOfFile(view);
  return 0;
}

}  // namespace

struct SharedMemory::Impl {
  HANDLE mapping = nullptr;
  std::uint64_t size = 0;  // the creator's: views end there

  // The handle of `mapping`, which this process created with `createdSize` bytes, or found when
  // that is 0. A found mapping must be the current user's, and its creator's size counts: this
  // handle attaches to the object as it is. On failure the mapping is closed.
  static SharedMemory adopt(const std::string& name, HANDLE mapping, std::uint64_t createdSize, int& error) {
    const bool existed = createdSize == 0;
    std::uint64_t size = createdSize;
    std::uint64_t length = existed ? 0 : sectionLength(createdSize);
    DWORD refused = existed ? checkOwner(mapping) : 0;
    if (refused == 0 && existed && !sectionLength(mapping, length)) refused = ERROR_INVALID_HANDLE;
    if (refused == 0) refused = exchangeSize(mapping, length, size);
    if (refused != 0) {
      ::CloseHandle(mapping);
      error = static_cast<int>(refused);
      return {};
    }
    return SharedMemory(new Impl{mapping, size}, name, existed);
  }
};

SharedMemory SharedMemory::createOrOpen(const std::string& name, std::size_t size, int& error) {
  error = checkName(name);
  if (error != 0) return {};
  if (size == 0 || size > (std::uint64_t{1} << 48)) {
    error = EINVAL;
    return {};
  }
  DWORD failure = 0;
  const auto descriptor = ownerOnlyDescriptor(failure);
  if (descriptor == nullptr) {
    error = static_cast<int>(failure);
    return {};
  }
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  const std::uint64_t length = sectionLength(size);
  // SEC_COMMIT takes the paging file's share at creation, so that a full system fails here.
  HANDLE mapping =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &security, PAGE_READWRITE | SEC_COMMIT,
                           static_cast<DWORD>(length >> 32), static_cast<DWORD>(length), objectName(name).c_str());
  failure = ::GetLastError();
  if (mapping == nullptr) {
    error = static_cast<int>(failure);
    return {};
  }
  return Impl::adopt(name, mapping, failure == ERROR_ALREADY_EXISTS ? 0 : size, error);
}

SharedMemory SharedMemory::openExisting(const std::string& name, int& error) {
  error = checkName(name);
  if (error != 0) return {};
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL | SECTION_QUERY, FALSE,
                                      objectName(name).c_str());
  if (mapping == nullptr) {
    error = static_cast<int>(::GetLastError());
    return {};
  }
  return Impl::adopt(name, mapping, 0, error);
}

SharedMemoryView SharedMemory::map(std::size_t length, int& error) const {
  error = 0;
  if (impl_ == nullptr) {
    error = ERROR_INVALID_HANDLE;
    return {};
  }
  // Views are page-granular: a length past the object's end would map bytes that belong to no
  // one, or fail only at first touch.
  if (length == 0 || length > impl_->size) {
    error = EINVAL;
    return {};
  }
  void* data = ::MapViewOfFile(impl_->mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, length);
  if (data == nullptr) {
    error = static_cast<int>(::GetLastError());
    return {};
  }
  return SharedMemoryView(data, length);
}

void SharedMemory::release() {
  ::CloseHandle(impl_->mapping);
  delete impl_;
}

void SharedMemoryView::unmap() {
  if (data_ == nullptr) return;
  ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
