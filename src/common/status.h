// Error values for every module face.
//
// A `Status` is either ok or carries one error message and a kind; a
// `Result<T>` is either a value or a failed `Status`. Both must be looked at
// ([[nodiscard]]). Callers that treat some failures differently ask for the
// kind (`IsTimeout()`, ...), never for the message text, which is for people.
// Nothing in zorva throws across a module boundary: adapters around libraries
// that throw (yaml-cpp, nlohmann-json, std::sto*) catch and return these.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace zorva {

class [[nodiscard]] Status {
 public:
  // What went wrong, for callers that react to some failures differently.
  enum class Kind : uint8_t {
    Ok,
    Error,         // any other failure
    Timeout,       // an operation ran out of its time limit
    NotSupported,  // the input asks for something this build does not do
    NotFound,      // the named thing does not exist
    Busy,          // held by someone else (a lock, a resource)
  };

  Status() = default;  // ok
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(Kind::Error, std::move(message)); }
  static Status Timeout(std::string message) { return Status(Kind::Timeout, std::move(message)); }
  static Status NotSupported(std::string message) { return Status(Kind::NotSupported, std::move(message)); }
  static Status NotFound(std::string message) { return Status(Kind::NotFound, std::move(message)); }
  static Status Busy(std::string message) { return Status(Kind::Busy, std::move(message)); }

  bool ok() const { return kind_ == Kind::Ok; }
  Kind kind() const { return kind_; }
  bool IsTimeout() const { return kind_ == Kind::Timeout; }
  bool IsNotSupported() const { return kind_ == Kind::NotSupported; }
  bool IsNotFound() const { return kind_ == Kind::NotFound; }
  bool IsBusy() const { return kind_ == Kind::Busy; }
  // The error text; empty for an ok status.
  const std::string& message() const { return message_; }

 private:
  Status(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_ = Kind::Ok;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Status error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  // The failure; an ok Status when a value is held.
  Status status() const { return ok() ? Status::Ok() : std::get<Status>(v_); }
  const std::string& error() const {
    static const std::string kEmpty;
    return ok() ? kEmpty : std::get<Status>(v_).message();
  }

 private:
  std::variant<T, Status> v_;
};

}  // namespace zorva
