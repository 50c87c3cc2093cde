#pragma once

// The memory of transfer pieces, mapped for each piece and unmapped when it goes: a piece given
// back to the transfer budget is given back to the system too. The heap would keep it (a freed
// megabyte stays in the arena of the thread that took it), and the server's resident memory would
// then follow the most pieces each thread ever held rather than the budget.

#include <sys/mman.h>

#include <cstddef>
#include <new>

#include "platform/address_space.hpp"

namespace fennimo::http {

// A standard allocator over fresh page mappings. The pages come zeroed, so elements are left
// default-initialised: a byte is touched (and made resident) only once it is written.
template <typename T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  // A piece that would leave the process too little address space for the small allocations it
  // cannot do without is refused like one the system refuses.
  T* allocate(std::size_t count) {
    if (!platform::address_space_allows(count * sizeof(T))) throw std::bad_alloc();
    void* const pages = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* pages, std::size_t count) noexcept { ::munmap(pages, count * sizeof(T)); }

  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(at)) U;
    else
      ::new (static_cast<void*>(at)) U(static_cast<Args&&>(args)...);
  }

  template <typename U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace fennimo::http
