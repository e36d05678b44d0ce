// The body of an update server's answer: the type test of its first bytes
// (ZIP, the server's "Inva..." refusal, or an encrypted pack), then the
// whole package read as the installer reads it and opened as a ZIP archive.
// The first byte gives the size of the pieces the body arrives in.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/piece_stream.h"
#include "util/install/install.h"
#include "util/update/update.h"

using namespace zorva;
using zorva::fuzz::Pieces;

namespace {

class NullSink : public util::Sink {
 public:
  void Write(util::LogLevel, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  const std::size_t chunk = 1 + fuzz::Select(input, 256) * 8;
  NullSink sink;
  auto stream = util::update::OpenPackage(std::make_unique<Pieces>(input, chunk), sink);
  if (!stream.ok()) return 0;
  std::string package;
  std::vector<std::uint8_t> buf(1000);
  for (int guard = 0;; ++guard) {
    ReadOutcome r = stream.value()->Read(buf);
    package.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.done()) break;
    if (guard > 1000000) __builtin_trap();  // a stream that never ends
  }
  (void)util::install::Archive::Open(std::move(package));
  return 0;
}
