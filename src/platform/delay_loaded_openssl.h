#pragma once

// OpenSSL, loaded on its first call instead of when the program starts, as a delay-loaded
// library is on Windows. Start-up itself hashes, encrypts and connects nothing; loading
// libssl and libcrypto (some 4,000 symbol bindings) would otherwise be paid by every start
// before its first frame. Code calls OpenSSL through its own headers as usual: a program that
// sets the target property MIRVAL_DELAY_LOADED_OPENSSL gets, for each function named in
// delay_loaded_openssl.symbols, an entry point that jumps through a table; the table's first
// use loads the libraries and fills it. Other programs (the updater, the tests) link OpenSSL
// directly. When OpenSSL cannot be loaded the program stops with a message: every caller
// needs it, as with a missing library at start.
