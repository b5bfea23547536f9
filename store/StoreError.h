#pragma once
// The one exception type of the data store: database engine failures (with the
// engine's message) and refused input (with a text saying what was wrong).

#include <stdexcept>

namespace sdr::store {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Maintenance refused because another program has the file open.
class FileInUseError : public StoreError {
 public:
  using StoreError::StoreError;
};

}  // namespace sdr::store
