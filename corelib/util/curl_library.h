// libcurl, loaded on first use instead of with the module: the library and
// what it pulls in (TLS, Kerberos, LDAP, SSH, IDN...) are some thirty shared
// objects, which would otherwise be loaded and bound at every import, and
// most processes never make an HTTP request.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qv::curl_library {

// The entry points used here, with libcurl's own signatures.
struct Api {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
};

// Loads libcurl once per process (and runs curl_global_init, never undone:
// detached threads may still use it at exit). Null when the library or one
// of its entry points cannot be had; the loader's message is then
// load_error(). Thread-safe.
const Api* api();
const std::string& load_error();

}  // namespace qv::curl_library
