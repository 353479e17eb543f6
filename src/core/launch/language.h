#pragma once

namespace mirval::launch {

// The launcher's interface language; the client's language follows it.
enum class Language { Russian = 0, English = 1 };

}  // namespace mirval::launch
