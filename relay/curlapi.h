#pragma once
// The libcurl functions the relay client calls, reached through one table.
// On Linux the table is filled when the relay first starts, by loading
// libcurl then: a copy that never uses the relay never maps libcurl and the
// thirty-odd libraries it pulls in (GnuTLS, Kerberos, LDAP, SSH, ...), and
// never runs curl_global_init, which loads OpenSSL's configuration. Where
// libcurl is linked statically (Windows), the table points at it directly.

#include <curl/curl.h>

namespace vlcurl {

struct TApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_escape) easy_escape;
  decltype(&::curl_easy_header) easy_header;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// Loads and starts libcurl once per process (thread-safe; later calls return
// the same table). Throws std::runtime_error with a text for the user when
// libcurl is missing, lacks a function or is older than 7.85, or cannot start.
const TApi& Api();

// True once Api() has loaded libcurl in this process (for tests and
// benchmarks that check a copy without the relay never loads it).
bool Loaded();

} // namespace vlcurl
