#pragma once

// Advice to the system on how large, freshly allocated storage will be used.

#include <cstddef>

namespace mirval::platform {

// Asks for the whole pages inside [data, data + size) to be backed by huge pages where the
// system offers them, so that filling tens of megabytes costs a few page faults instead of
// thousands. Only advice: it changes no content and may be ignored.
void advise_huge_pages(const void* data, std::size_t size);

// Readies the heap for about `size` bytes of small blocks allocated next (strings, one or a
// few per record of a large document): the heap grows by that much at once and the growth
// is advised as huge pages, so that filling it costs a few page faults instead of one per
// 4 KiB. Only advice, and only where the C library's heap works as glibc's does; it never
// changes what an allocation gives.
void advise_heap_growth(std::size_t size);

// `size` zero-filled bytes aligned for any type, in huge pages when large enough to fill
// one; nullptr when memory is exhausted. Freed with std::free.
void* allocate_zeroed(std::size_t size);

}  // namespace mirval::platform
