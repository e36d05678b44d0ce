/*
 * Maps a file read-only and private with mmap once fstat confirms it is a regular file. Any
 * failure leaves an empty view and records errno in error_.
 */
#include "common/mapped.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace zorva::files {

MappedFile::MappedFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    error_ = EINVAL;
    return;
  }
  // mmap rejects a zero length, so an empty file stays an unmapped but valid empty view.
  if (st.st_size == 0) return;
  const auto size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    error_ = errno;
    return;
  }
  data_ = static_cast<const char*>(p);
  size_ = size;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace zorva::files
