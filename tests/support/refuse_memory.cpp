// Kept out of the tests' own files: inlined into their callers, these
// replacements draw false warnings of mismatched allocation from g++.
#include "refuse_memory.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool refused = false;
}  // namespace

refuse_memory::refuse_memory() { refused = true; }
refuse_memory::~refuse_memory() { refused = false; }

void* operator new(std::size_t size) {
  if (!refused) {
    if (void* const p = std::malloc(size != 0 ? size : 1)) return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Replaced too: a sanitizer's own array forms do not call the ones above.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// And the forms that return null: std::stable_sort takes its buffer so, and
// gives it back through the plain delete above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return refused ? nullptr : std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
