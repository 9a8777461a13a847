#pragma once
// Counting a benchmark program's allocations: every call of operator new
// (this header replaces the global one and its delete) and every allocation
// OpenSSL makes through the memory functions below, once the program hands
// them to CRYPTO_set_mem_functions. Include it in one file of a program
// only, since it defines the replacements. The program says where a count
// goes (one counter for the whole program, or one per thread) by defining
// count_new_call and count_openssl_alloc.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vexo::bench {

void count_new_call();
void count_openssl_alloc();

inline void* counted_new(std::size_t size) {
  count_new_call();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

inline void* counted_new_aligned(std::size_t size, std::align_val_t align) {
  count_new_call();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

inline void* openssl_malloc(std::size_t size, const char*, int) {
  count_openssl_alloc();
  return std::malloc(size);
}
inline void* openssl_realloc(void* p, std::size_t size, const char*, int) {
  count_openssl_alloc();
  return std::realloc(p, size);
}
inline void openssl_free(void* p, const char*, int) { std::free(p); }

}  // namespace vexo::bench

void* operator new(std::size_t size) { return vexo::bench::counted_new(size); }
void* operator new[](std::size_t size) { return vexo::bench::counted_new(size); }
void* operator new(std::size_t size, std::align_val_t align) { return vexo::bench::counted_new_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return vexo::bench::counted_new_aligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
