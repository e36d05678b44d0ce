// An output file that a run names at start-up but empties only once the
// start-up has succeeded, so that a run that ends early (a missing signature
// base, another instance, an interrupt) never costs the results of an
// earlier run kept under that name.
//
// Lifecycle:
//  1. `Open` creates the file (mode 0600) or opens the regular file already
//     there for writing, WITHOUT emptying it. This is the check that the
//     name is usable: a missing folder, a folder, a file without write
//     permission, a symbolic link in the last path component, a FIFO, a
//     device or a socket is refused here with the reason. With
//     `Create::New` only a free name is taken (a plaintext intermediate
//     must never land in a file someone else prepared).
//  2. `Write` before `Start` holds the text in memory; the file is unchanged.
//  3. `Start` empties the file and writes what was held; later `Write`s go
//     to the file through a block buffer (`Flush` writes it out).
//  4. `Close` closes. A file that was never started is left byte for byte
//     when it existed before `Open`; a file that `Open` created gets the
//     held text (nothing of the user's was there). `Discard` closes without
//     writing anything and removes a file that `Open` created and that was
//     not started.
//
// Not thread-safe: the owner serialises the calls (the logger holds its
// lock around them).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"

namespace zorva {

class OutputFile {
 public:
  enum class Create {
    MayExist,  // create the file, or open the regular file already there
    New,       // create the file; an existing name is refused
  };

  // Opens `path` as described above. The error text is the reason alone
  // ("No such file or directory", "it is a symbolic link", "not a regular
  // file", "it exists already (the plaintext file is only ever created new)").
  static Result<std::unique_ptr<OutputFile>> Open(const std::string& path, Create create);

  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Held in memory before `Start`, buffered into the file after it.
  void Write(std::string_view text);
  // Empties the file and writes the held text. Calling it again does nothing.
  Status Start();
  void Flush();
  // Closes as described above; writing errors of the last block are returned.
  Status Close();
  // Closes without writing anything more; a file that `Open` created and
  // that was not started is removed.
  void Discard();

  bool started() const { return started_; }
  bool closed() const { return file_ == nullptr; }
  // The name was free before `Open`: this object created the file.
  bool createdByOpen() const { return created_; }
  const std::string& path() const { return path_; }

 private:
  OutputFile(std::FILE* file, std::string path, bool created);

  // Block buffer of the file stream.
  static constexpr size_t kBuffer = 64 * 1024;

  std::FILE* file_;
  std::string path_;
  bool created_;
  bool started_ = false;
  std::string held_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace zorva
