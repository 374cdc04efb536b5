#pragma once

// libcurl, with the thirty-odd libraries it pulls in (TLS, LDAP, Kerberos, ...), is loaded on
// the first outgoing request rather than at start-up: the service then starts in milliseconds
// and idles in a few MiB, and a process that never calls out never maps them.

#include <memory>
#include <string>

#include <curl/curl.h>

namespace platform::curl {

struct Library {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

struct Loaded {
  Library api{};
  std::string error;  // empty when loaded
};

// Loads the library on the first call; later calls give the same outcome.
const Loaded& loaded();

// Valid once loaded() has succeeded; every call through it is made after that check.
const Library& api();

// Initialises libcurl once for the process; later calls give the first outcome.
CURLcode globalInit();

struct EasyDeleter {
  void operator()(CURL* h) const;
};
struct MultiDeleter {
  void operator()(CURLM* h) const;
};
struct ShareDeleter {
  void operator()(CURLSH* h) const;
};
struct SlistDeleter {
  void operator()(curl_slist* l) const;
};
struct UrlDeleter {
  void operator()(CURLU* u) const;
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

}  // namespace platform::curl
