// The update-pack reader: the header and the decryption of a pack under the
// built-in key, read in pieces of the size the first byte gives (the body
// of an answer arrives in pieces of any size) into buffers of changing size.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/piece_stream.h"
#include "updatepack/reader.h"

using namespace zorva;
using zorva::fuzz::Pieces;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  const std::size_t chunk = 1 + fuzz::Select(input, 64);
  Pieces src(input, chunk);
  auto reader = updatepack::Reader::NewReader(src);
  if (!reader.ok()) return 0;
  std::vector<std::uint8_t> buf(4096);
  for (std::size_t i = 0;; ++i) {
    const std::size_t want = (i * 13 + chunk) % buf.size();
    ReadOutcome r = reader.value()->Read(std::span(buf).first(want));
    if (r.n > want) __builtin_trap();
    if (r.done()) break;
    // A stream that neither ends nor delivers with a buffer of a whole block
    // or more would never end: that is a finding.
    if (r.n == 0 && want >= updatepack::kBlockSize && i > 1000000) __builtin_trap();
  }
  return 0;
}
