// A read-only view of a whole regular file through a memory mapping, for
// checks that look at a few parts of a file too large to read at once.
//
// The mapping is made from a descriptor the caller keeps owning (it may be
// closed afterwards) and is removed when the object goes away. Only regular
// files are mapped; an empty file gives an empty view. A file that shrinks
// while mapped may raise SIGBUS on access to the lost part: map files the
// scanner reads once, not files another program is truncating.
// Thread safety: none needed; the view may be read from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorva::files {

class MappedFile {
 public:
  // Maps `fd` (a regular file) whole; `ok()` tells whether it worked and
  // `error()` holds the errno otherwise.
  explicit MappedFile(int fd);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  int error_ = 0;
};

}  // namespace zorva::files
