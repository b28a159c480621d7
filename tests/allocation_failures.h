// Allocation-failure injection for the test binary that links
// allocation_failures.cpp: it replaces malloc, calloc, realloc and free, so
// every heap allocation of the code under test (and of the C library on its
// behalf) can be made to fail, and counts allocations against releases.
#pragma once

#include <cstddef>

namespace allocation_failures {

enum class Mode { transient, persistent };

// Starts counting allocations and releases from zero, failing nothing.
void startCounting();

// Fails the n-th allocation from now on (transient) or every one from the
// n-th on (persistent), until stopFailing.
void failAt(size_t n, Mode mode);
void stopFailing();

// Stops counting; the counts stay readable.
void stopCounting();

// Whether an allocation was failed since startCounting.
bool metFailure();

// Allocations made (not failed) and non-null releases while counting.
size_t allocations();
size_t releases();

} // namespace allocation_failures
