// A byte stream over bytes in memory that hands out at most `chunk` bytes
// per read, like a socket does: for tests of readers that must cope with
// short reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/stream.h"

namespace zorva::testing {

class ChunkStream : public ByteStream {
 public:
  ChunkStream(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  ChunkStream(std::span<const std::uint8_t> data, std::size_t chunk)
      : ChunkStream(std::string(reinterpret_cast<const char*>(data.data()), data.size()), chunk) {}

  ReadOutcome Read(std::span<std::uint8_t> buf) override {
    ReadOutcome r;
    r.n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, r.n);
    pos_ += r.n;
    r.eof = pos_ == data_.size();
    return r;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace zorva::testing
