// The one translation unit that compiles Boost.Asio, its TLS layer and Boost.Beast; everything
// else includes their headers only.
//
// The reactor keeps the state of every descriptor it ever registered (one object per socket,
// reused, never freed). Left to the general heap, those objects land between the buffers of the
// connections they served, and after a burst of connections each of them pins the page of
// memory it sits on, so the heap cannot give the burst back. Here they come from blocks of
// their own instead, where they lie side by side.
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define KAVRO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRO_LEAK_CHECKED 1
#endif
#endif
#if KAVRO_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <cstddef>
#include <mutex>
#include <new>

#include <boost/asio/io_context.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

namespace {

void* descriptorSlab(std::size_t size) {
  static std::mutex mu;
  static char* next = nullptr;
  static std::size_t left = 0;
  constexpr std::size_t kBlock = 64 << 10;
  size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  std::lock_guard<std::mutex> l(mu);
  if (left < size) {
    void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
#if KAVRO_LEAK_CHECKED
    // The leak checker looks for pointers in the heap, not in mappings of our own: operations
    // parked on a descriptor hold the only pointers to their handlers.
    __lsan_register_root_region(block, kBlock);
#endif
    next = static_cast<char*>(block);
    left = kBlock;
  }
  void* p = next;
  next += size;
  left -= size;
  return p;
}

}  // namespace

namespace boost::asio::detail {

using descriptor_state = epoll_reactor::descriptor_state;

template <>
descriptor_state* object_pool_access::create<descriptor_state, bool>(bool locking) {
  return new (descriptorSlab(sizeof(descriptor_state))) descriptor_state(locking);
}

// Only when the reactor itself goes (never, for the process loop): the slab keeps the memory.
template <>
void object_pool_access::destroy<descriptor_state>(descriptor_state* o) {
  o->~descriptor_state();
}

}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
