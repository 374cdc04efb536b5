/*
 * Opens libcurl at run time and fills a table of function pointers, through which globalInit() and
 * the handle deleters call. The outcome, good or bad, is settled once in a function-local static,
 * so concurrent first callers wait for the same result. Check loaded().error before using api():
 * after a failure the table holds null pointers.
 */
#include "platform/curl_library.hpp"

#include <type_traits>

#include <dlfcn.h>

namespace platform::curl {

const Loaded& loaded() {
  static const Loaded library = [] {
    Loaded l;
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails the load and
    // not some later call. The handle is not closed, which keeps the stored pointers valid until
    // exit.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): once, under static init
      l.error = why != nullptr ? why : "libcurl.so.4 not found";
      return l;
    }
    const auto load = [&](auto& fn, const char* name) {
      // The cast takes its type from the field, so the compiler cannot notice a name paired with
      // the wrong field.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      return fn != nullptr;
    };
    Library& a = l.api;
    // The chain stops at the first missing function; the fields after it stay null from the
    // value-initialised table.
    const bool ok =
        load(a.easy_cleanup, "curl_easy_cleanup") && load(a.easy_getinfo, "curl_easy_getinfo") &&
        load(a.easy_init, "curl_easy_init") && load(a.easy_reset, "curl_easy_reset") &&
        load(a.easy_setopt, "curl_easy_setopt") && load(a.easy_strerror, "curl_easy_strerror") &&
        load(a.global_init, "curl_global_init") &&
        load(a.multi_add_handle, "curl_multi_add_handle") &&
        load(a.multi_cleanup, "curl_multi_cleanup") &&
        load(a.multi_info_read, "curl_multi_info_read") && load(a.multi_init, "curl_multi_init") &&
        load(a.multi_perform, "curl_multi_perform") && load(a.multi_poll, "curl_multi_poll") &&
        load(a.multi_remove_handle, "curl_multi_remove_handle") &&
        load(a.multi_setopt, "curl_multi_setopt") && load(a.multi_wakeup, "curl_multi_wakeup") &&
        load(a.share_cleanup, "curl_share_cleanup") && load(a.share_init, "curl_share_init") &&
        load(a.share_setopt, "curl_share_setopt") && load(a.slist_append, "curl_slist_append") &&
        load(a.slist_free_all, "curl_slist_free_all") && load(a.url, "curl_url") &&
        load(a.url_cleanup, "curl_url_cleanup") && load(a.url_set, "curl_url_set") &&
        load(a.url_strerror, "curl_url_strerror") && load(a.url_get, "curl_url_get") &&
        load(a.free, "curl_free");
    if (!ok) l.error = "libcurl.so.4 lacks a needed function";
    return l;
  }();
  return library;
}

const Library& api() { return loaded().api; }

// Needs a successful loaded(), as it calls through the table. A failure is kept and not retried.
CURLcode globalInit() {
  static const CURLcode result = api().global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// unique_ptr skips its deleter for a null pointer, so destroying an empty handle does not touch
// the table.
void EasyDeleter::operator()(CURL* h) const { api().easy_cleanup(h); }
void MultiDeleter::operator()(CURLM* h) const { api().multi_cleanup(h); }
void ShareDeleter::operator()(CURLSH* h) const { api().share_cleanup(h); }
void SlistDeleter::operator()(curl_slist* l) const { api().slist_free_all(l); }
void UrlDeleter::operator()(CURLU* u) const { api().url_cleanup(u); }

}  // namespace platform::curl
