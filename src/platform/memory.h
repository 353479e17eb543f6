#pragma once

// Advice to the system on how large, freshly allocated storage will be used.

#include <cstddef>

namespace mirval::platform {

// Asks for the whole pages inside [data, data + size) to be backed by huge pages where the
// system offers them, so that filling tens of megabytes costs a few page faults instead of
// thousands. Only advice: it changes no content and may be ignored.
void advise_huge_pages(const void* data, std::size_t size);

}  // namespace mirval::platform
