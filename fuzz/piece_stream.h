// A byte stream over fuzz input that hands out at most `chunk` bytes per
// read, as a socket does, for the targets that read update bodies and packs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "common/stream.h"

namespace zorva::fuzz {

class Pieces : public ByteStream {
 public:
  Pieces(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  ReadOutcome Read(std::span<std::uint8_t> buf) override {
    ReadOutcome r;
    r.n = std::min({buf.size(), chunk_, data_.size()});
    std::copy_n(data_.begin(), r.n, buf.begin());
    data_.remove_prefix(r.n);
    r.eof = data_.empty();
    return r;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

}  // namespace zorva::fuzz
