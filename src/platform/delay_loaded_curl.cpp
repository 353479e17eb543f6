/*
 * Defines libcurl's functions under their own names and forwards each call through a table of
 * pointers taken from the shared library. A wrapper asks curl() for the table, and the first such
 * call runs load(), which opens the library and looks up every entry point. The result, good or
 * bad, is kept in one static object, and its `ok` flag decides between forwarding and answering
 * with a failure value. Variadic options cannot be passed on as they are, so option_value reads
 * the argument by type and forward_option sends it again with that type.
 */
#include "platform/delay_loaded_curl.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>

// The functions below take the place of libcurl's own: its type-checking macros would
// rename them.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

namespace mirval::platform {
namespace {

// Kept apart from the table so that curl_loaded can answer without calling curl(), which would
// itself start the load.
std::atomic<bool> loaded{false};

// libcurl's entry points used by this program, resolved together on the first call.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  // True only when every pointer above was found, so one check of it covers them all. No pointer
  // may be called before that check.
  bool ok = false;
};

// `Function` is deduced from the slot, so the address is cast to exactly the type libcurl's header
// declares. Nothing ties `name` to that slot: a mismatched pair would compile and call the wrong
// function.
template <typename Function>
bool resolve(void* library, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(::dlsym(library, name));
  return slot != nullptr;
}

Curl load() {
  Curl curl;
  // Local: libcurl's names stay out of the global scope, where this file's own would win.
  void* library = ::dlopen(MIRVAL_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return curl;
  // The chain stops at the first name not found, leaving the later slots null and `ok` false. A
  // library that lacks a single entry point is therefore treated like one that is absent.
  curl.ok = resolve(library, "curl_global_init", curl.global_init) && resolve(library, "curl_free", curl.free) &&
            resolve(library, "curl_easy_init", curl.easy_init) &&
            resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
            resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
            resolve(library, "curl_easy_getinfo", curl.easy_getinfo) &&
            resolve(library, "curl_easy_strerror", curl.easy_strerror) &&
            resolve(library, "curl_easy_pause", curl.easy_pause) &&
            resolve(library, "curl_slist_append", curl.slist_append) &&
            resolve(library, "curl_slist_free_all", curl.slist_free_all) &&
            resolve(library, "curl_share_init", curl.share_init) &&
            resolve(library, "curl_share_setopt", curl.share_setopt) &&
            resolve(library, "curl_share_cleanup", curl.share_cleanup) &&
            resolve(library, "curl_multi_init", curl.multi_init) &&
            resolve(library, "curl_multi_cleanup", curl.multi_cleanup) &&
            resolve(library, "curl_multi_setopt", curl.multi_setopt) &&
            resolve(library, "curl_multi_add_handle", curl.multi_add_handle) &&
            resolve(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
            resolve(library, "curl_multi_perform", curl.multi_perform) &&
            resolve(library, "curl_multi_poll", curl.multi_poll) &&
            resolve(library, "curl_multi_info_read", curl.multi_info_read) && resolve(library, "curl_url", curl.url) &&
            resolve(library, "curl_url_cleanup", curl.url_cleanup) && resolve(library, "curl_url_set", curl.url_set) &&
            resolve(library, "curl_url_get", curl.url_get) &&
            resolve(library, "curl_url_strerror", curl.url_strerror);
  // The library stays loaded for the life of the process, whatever was found in it.
  loaded.store(curl.ok, std::memory_order_release);
  return curl;
}

// The local static makes load() run once: threads arriving during the first call wait for it to
// finish. A failed load is kept as well, so later calls do not try again.
const Curl& curl() {
  static const Curl library = load();
  return library;
}

// A variadic option's value read as the type libcurl reads it for that option's kind.
union OptionValue {
  long number;
  void* pointer;
  void (*function)();
  curl_off_t offset;
};

// Takes the list by reference and consumes one argument; va_start and va_end stay with the caller.
// The tests go up through libcurl's type ranges, so each relies on the ones before it having
// failed. CURLOPT_URL is 10002: not below 10000, but below 20000, so a pointer is read.
OptionValue option_value(long option, va_list& arguments) {
  OptionValue value{};
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    value.number = va_arg(arguments, long);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    value.pointer = va_arg(arguments, void*);
  } else if (option < CURLOPTTYPE_OFF_T) {
    value.function = va_arg(arguments, void (*)());
  } else if (option < CURLOPTTYPE_BLOB) {
    value.offset = va_arg(arguments, curl_off_t);
  } else {
    value.pointer = va_arg(arguments, void*);
  }
  return value;
}

// Forwards a setopt-style call with the value passed on as the type it was read as.
template <typename Result, typename Handle, typename Option>
Result forward_option(Result (*setopt)(Handle, Option, ...), Handle handle, Option option, const OptionValue& value) {
  // These ranges must match those in option_value, because only the union member written there may
  // be read here. Passing the union itself through `...` would not give libcurl the type it reads
  // back.
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) return setopt(handle, option, value.number);
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) return setopt(handle, option, value.pointer);
  if (kind < CURLOPTTYPE_OFF_T) return setopt(handle, option, value.function);
  if (kind < CURLOPTTYPE_BLOB) return setopt(handle, option, value.offset);
  return setopt(handle, option, value.pointer);
}

}  // namespace

bool curl_loaded() { return loaded.load(std::memory_order_acquire); }

}  // namespace mirval::platform

using mirval::platform::curl;

extern "C" {

CURLcode curl_global_init(long flags) { return curl().ok ? curl().global_init(flags) : CURLE_FAILED_INIT; }

void curl_free(void* p) {
  // Without the library no memory can have come from it, so there is nothing to release.
  if (curl().ok) curl().free(p);
}

CURL* curl_easy_init() { return curl().ok ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (curl().ok) curl().easy_cleanup(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list arguments;
  va_start(arguments, option);
  // The argument is read before the load is checked, which lets a single va_end serve both returns
  // below.
  const auto value = mirval::platform::option_value(option, arguments);
  va_end(arguments);
  if (!curl().ok) return CURLE_FAILED_INIT;
  return mirval::platform::forward_option(curl().easy_setopt, handle, option, value);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  // Every item is answered through a pointer to where its value goes.
  va_list arguments;
  va_start(arguments, info);
  void* answer = va_arg(arguments, void*);
  va_end(arguments);
  // On failure nothing is written through `answer`, so callers must look at the code before using
  // their variable.
  return curl().ok ? curl().easy_getinfo(handle, info, answer) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  // The fallback is a string literal, the same for every code, and must not be freed.
  return curl().ok ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return curl().ok ? curl().easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  // Null means the append failed. The old list is not released by that and still belongs to the
  // caller.
  return curl().ok ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().ok) curl().slist_free_all(list);
}

CURLSH* curl_share_init() { return curl().ok ? curl().share_init() : nullptr; }

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list arguments;
  va_start(arguments, option);
  // The answer when the library is not loaded; otherwise the branch taken overwrites it.
  CURLSHcode result = CURLSHE_NOT_BUILT_IN;
  // The data kinds to share are ints, the lock functions function pointers, the user data
  // a pointer.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    const int data = va_arg(arguments, int);
    if (curl().ok) result = curl().share_setopt(share, option, data);
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    const auto function = va_arg(arguments, void (*)());
    if (curl().ok) result = curl().share_setopt(share, option, function);
  } else {
    void* pointer = va_arg(arguments, void*);
    if (curl().ok) result = curl().share_setopt(share, option, pointer);
  }
  va_end(arguments);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return curl().ok ? curl().share_cleanup(share) : CURLSHE_INVALID; }

CURLM* curl_multi_init() { return curl().ok ? curl().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) { return curl().ok ? curl().multi_cleanup(multi) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list arguments;
  va_start(arguments, option);
  // Multi options use the same type ranges as easy ones: CURLMOPT_SOCKETFUNCTION is 20001 and is
  // read as a function pointer.
  const auto value = mirval::platform::option_value(option, arguments);
  va_end(arguments);
  if (!curl().ok) return CURLM_BAD_HANDLE;
  return mirval::platform::forward_option(curl().multi_setopt, multi, option, value);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return curl().ok ? curl().multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return curl().ok ? curl().multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  // `running` is left unwritten when the library is not loaded, so a transfer loop must test the
  // code first.
  return curl().ok ? curl().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
  // Without the library this returns at once instead of waiting up to `timeout_ms`, so a loop has
  // to end on the error code rather than count on the pause.
  return curl().ok ? curl().multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  // Without the library the queue is reported as empty, with `left` set to 0, so a loop that
  // drains messages ends. `left` must point to an int.
  if (curl().ok) return curl().multi_info_read(multi, left);
  *left = 0;
  return nullptr;
}

CURLU* curl_url() { return curl().ok ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
  if (curl().ok) curl().url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return curl().ok ? curl().url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  // On success the string in `content` is libcurl's and goes back through curl_free; when the
  // library is not loaded `content` is not written.
  return curl().ok ? curl().url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  return curl().ok ? curl().url_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
