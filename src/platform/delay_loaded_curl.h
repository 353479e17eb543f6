#pragma once

// libcurl, loaded on its first call instead of when the program starts, as a delay-loaded
// library is on Windows. The HTTPS client is needed only once a check, a repair or an update
// runs, and loading libcurl maps some two dozen libraries with it (Kerberos, LDAP, GnuTLS,
// SSH ...) whose set-up would otherwise be paid by every start. Code calls libcurl through
// its own header as usual; this layer defines those functions and forwards each to the
// library. When libcurl cannot be loaded every call fails as libcurl reports a failure
// (a null handle, CURLE_FAILED_INIT and the like).

namespace mirval::platform {

// True once libcurl has been loaded into the process.
bool curl_loaded();

}  // namespace mirval::platform
