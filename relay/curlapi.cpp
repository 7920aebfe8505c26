/*
 * Hands callers a process-wide table of libcurl function pointers, built the first time Api() is
 * called. That call runs started(), which gets the table from whichever load() the build selects,
 * checks the library's version through the table and then initialises libcurl. Callers have to go
 * through Api() before using libcurl, since the global initialisation happens there. A failure on
 * the way leaves as an exception, and Loaded() reports whether a call has got through.
 */
#include "relay/curlapi.h"

#include "platform/dynlib.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vlcurl {

namespace {

// Atomic because Loaded() may read it on one thread while Api() sets it on another.
std::atomic<bool> loadedFlag{false};

#ifdef VL_CURL_RUNTIME

// The soname of libcurl built against OpenSSL (Debian's libcurl4): the
// relay's certificate rules (SSL_CERT_FILE, SSL_CERT_DIR) are OpenSSL's.
constexpr const char* LibraryName = "libcurl.so.4";

TApi load() {
  const platform::TDynLib lib("libcurl", {LibraryName}, ": it is too old");
  TApi api{};
  // The strings are libcurl's exported C names, looked up at run time, so a misspelt one still
  // compiles and links.
  lib.Bind("curl_global_init", api.global_init);
  lib.Bind("curl_version_info", api.version_info);
  lib.Bind("curl_easy_init", api.easy_init);
  lib.Bind("curl_easy_cleanup", api.easy_cleanup);
  lib.Bind("curl_easy_setopt", api.easy_setopt);
  lib.Bind("curl_easy_getinfo", api.easy_getinfo);
  lib.Bind("curl_easy_strerror", api.easy_strerror);
  lib.Bind("curl_easy_escape", api.easy_escape);
  lib.Bind("curl_easy_header", api.easy_header);
  lib.Bind("curl_free", api.free);
  lib.Bind("curl_slist_append", api.slist_append);
  lib.Bind("curl_slist_free_all", api.slist_free_all);
  lib.Bind("curl_multi_init", api.multi_init);
  lib.Bind("curl_multi_cleanup", api.multi_cleanup);
  lib.Bind("curl_multi_setopt", api.multi_setopt);
  lib.Bind("curl_multi_add_handle", api.multi_add_handle);
  lib.Bind("curl_multi_remove_handle", api.multi_remove_handle);
  lib.Bind("curl_multi_perform", api.multi_perform);
  lib.Bind("curl_multi_poll", api.multi_poll);
  lib.Bind("curl_multi_info_read", api.multi_info_read);
  lib.Bind("curl_url", api.url);
  lib.Bind("curl_url_cleanup", api.url_cleanup);
  lib.Bind("curl_url_get", api.url_get);
  lib.Bind("curl_url_set", api.url_set);
  return api;
}

#else

TApi load() {
  return TApi{&::curl_global_init,
              &::curl_version_info,
              &::curl_easy_init,
              &::curl_easy_cleanup,
              &::curl_easy_setopt,
              &::curl_easy_getinfo,
              &::curl_easy_strerror,
              &::curl_easy_escape,
              &::curl_easy_header,
              &::curl_free,
              &::curl_slist_append,
              &::curl_slist_free_all,
              &::curl_multi_init,
              &::curl_multi_cleanup,
              &::curl_multi_setopt,
              &::curl_multi_add_handle,
              &::curl_multi_remove_handle,
              &::curl_multi_perform,
              &::curl_multi_poll,
              &::curl_multi_info_read,
              &::curl_url,
              &::curl_url_cleanup,
              &::curl_url_get,
              &::curl_url_set};
}

#endif

// The version is checked before curl_global_init, so a library that is too old is refused without
// being started.
TApi started() {
  TApi api = load();
  // 7.85: CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, which keep
  // the relay on http(s).
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  // version_num packs major, minor and patch into one byte each, and 0x55 is 85: 7.84.0 gives
  // 0x075400 and is refused, 8.0.0 gives 0x080000 and passes.
  if (!info || info->version_num < 0x075500)
    throw std::runtime_error(std::string("libcurl ") + (info ? info->version : "?") +
                             " is too old for the relay (7.85 or later is needed)");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw std::runtime_error("libcurl could not be started");
  return api;
}

} // namespace

const TApi& Api() {
  // A static local is initialised once even with several threads asking; a
  // failure leaves it uninitialised, so the next call tries again.
  static const TApi api = started();
  // Not reached when started() throws, so the flag stays false until a call succeeds.
  loadedFlag = true;
  return api;
}

// Only reads the flag, so asking never triggers a load.
bool Loaded() {
  return loadedFlag;
}

} // namespace vlcurl
