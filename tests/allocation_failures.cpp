/*
 * Stands in for the C library's malloc, calloc, realloc and free, passing granted calls on to the
 * __libc_ functions while it counts blocks and fails chosen attempts. The allocating calls ask
 * failThisOne first; new blocks then go through counted. A test calls startCounting before failAt,
 * because startCounting switches failing off.
 */
#include "allocation_failures.h"

#include <cerrno>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace allocation_failures {
namespace {

bool counting = false;
bool failing = false;
Mode failureMode = Mode::transient;
size_t failingAttempt = 0;
size_t attempts = 0;
size_t made = 0;
size_t released = 0;
bool failed = false;

// Counts one attempt and decides whether it fails.
bool failThisOne()
{
    if (!failing)
        return false;
    ++attempts;
    // After failAt(3, mode), transient fails attempt 3 alone, persistent attempt 3 and all later
    // ones.
    const bool fail = failureMode == Mode::transient ? attempts == failingAttempt
                                                     : attempts >= failingAttempt;
    failed = failed || fail;
    if (fail)
        errno = ENOMEM; // as the C library's allocator reports it
    return fail;
}

void *counted(void *block)
{
    if (counting && block != nullptr)
        ++made;
    return block;
}

} // namespace

void startCounting()
{
    made = released = 0;
    failed = failing = false;
    counting = true;
}

void failAt(size_t n, Mode mode)
{
    // Attempts restart at each failAt, but failed is kept until the next startCounting.
    failingAttempt = n;
    failureMode = mode;
    attempts = 0;
    failing = true;
}

void stopFailing()
{
    failing = false;
}

void stopCounting()
{
    counting = failing = false;
}

bool metFailure()
{
    return failed;
}

size_t allocations()
{
    return made;
}

size_t releases()
{
    return released;
}

} // namespace allocation_failures

using allocation_failures::counted;
using allocation_failures::failThisOne;

extern "C" void *malloc(size_t size)
{
    return failThisOne() ? nullptr : counted(__libc_malloc(size));
}

extern "C" void *calloc(size_t count, size_t size)
{
    return failThisOne() ? nullptr : counted(__libc_calloc(count, size));
}

extern "C" void *realloc(void *block, size_t size)
{
    if (block == nullptr)
        return malloc(size);
    // A resize is an attempt that can fail, yet it is not counted as a block made, since the block
    // was counted when first allocated.
    return failThisOne() ? nullptr : __libc_realloc(block, size);
}

extern "C" void free(void *block)
{
    if (allocation_failures::counting && block != nullptr)
        ++allocation_failures::released;
    __libc_free(block);
}
