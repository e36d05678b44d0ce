#include "rulehub/lazy_regex.h"

#include <atomic>
#include <mutex>

#include <re2/re2.h>

#include "rulehub/rulehub.h"

namespace zorva::rulehub {

struct LazyRegex::State {
  std::string pattern;
  std::once_flag once;
  std::shared_ptr<const re2::RE2> re;
  std::atomic<bool> done{false};
};

LazyRegex::LazyRegex(std::shared_ptr<const re2::RE2> compiled) {
  if (!compiled) return;
  state_ = std::make_shared<State>();
  state_->pattern = compiled->pattern();
  state_->re = std::move(compiled);
  state_->done.store(true, std::memory_order_release);
}

LazyRegex LazyRegex::Deferred(std::string pattern) {
  LazyRegex r;
  r.state_ = std::make_shared<State>();
  r.state_->pattern = std::move(pattern);
  return r;
}

const std::string& LazyRegex::pattern() const {
  static const std::string kNone;
  return state_ ? state_->pattern : kNone;
}

const re2::RE2* LazyRegex::get() const {
  if (!state_) return nullptr;
  State& s = *state_;
  std::call_once(s.once, [&s] {
    if (!s.re) s.re = compileRegex(s.pattern, nullptr);
    s.done.store(true, std::memory_order_release);
  });
  return s.re.get();
}

bool LazyRegex::compiled() const { return state_ && state_->done.load(std::memory_order_acquire); }

// RE2 parses the pattern and then builds its program within a share of the
// memory budget; a budget below the size of any program stops it right
// after the parse, with "pattern too large" for every valid pattern.
bool RegexParses(std::string_view pattern, std::string* error) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(3);  // two thirds of it go to the program: too few bytes for one instruction
  const re2::RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (re.ok() || re.error_code() == re2::RE2::ErrorPatternTooLarge) return true;
  if (error) *error = re.error();
  return false;
}

}  // namespace zorva::rulehub
