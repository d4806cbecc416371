// Counts heap allocations, so tests can show that a loop allocates nothing
// in its steady state. The test binary replaces the global operator new for
// this; no other test file may replace it again.
#pragma once

#include <cstddef>

namespace quessel::test {

/// Counts the calls of the plain and array forms of operator new (the
/// nothrow forms call these) made since construction.
class AllocationCounter {
 public:
  AllocationCounter();
  /// Allocations since construction.
  size_t Count() const;

 private:
  size_t start_;
};

}  // namespace quessel::test
