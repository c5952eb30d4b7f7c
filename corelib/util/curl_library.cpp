/*
 * Resolves libcurl's entry points at run time into a table of function pointers. The first call of
 * api() or load_error() runs load(), and its outcome is kept for the rest of the process, so a
 * failed load is not tried again.
 */
#include "corelib/util/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace qv::curl_library {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
    Api api{};
    bool ok = false;
    std::string error;
};

template <typename Fn>
bool bind(void* lib, const char* name, Fn& out, std::string& error) {
    out = reinterpret_cast<Fn>(::dlsym(lib, name));
    // Keeps the first missing symbol's name; later misses do not replace it.
    if (!out && error.empty()) error = std::string(kSoname) + ": no symbol " + name;
    return out != nullptr;
}

Loaded load() {
    Loaded l;
    // Never closed: handles and callbacks may outlive any owner here.
    void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror may return null, which std::string cannot be built from, so the library name
        // stands in.
        const char* why = ::dlerror();
        l.error = why ? why : kSoname;
        return l;
    }
    Api& a = l.api;
    decltype(&::curl_global_init) global_init = nullptr;
    bool ok = bind(lib, "curl_global_init", global_init, l.error);
    // bind stands left of && so that it still runs after an earlier miss.
    ok = bind(lib, "curl_easy_init", a.easy_init, l.error) && ok;
    ok = bind(lib, "curl_easy_reset", a.easy_reset, l.error) && ok;
    ok = bind(lib, "curl_easy_cleanup", a.easy_cleanup, l.error) && ok;
    ok = bind(lib, "curl_easy_setopt", a.easy_setopt, l.error) && ok;
    ok = bind(lib, "curl_easy_getinfo", a.easy_getinfo, l.error) && ok;
    ok = bind(lib, "curl_easy_perform", a.easy_perform, l.error) && ok;
    ok = bind(lib, "curl_easy_strerror", a.easy_strerror, l.error) && ok;
    ok = bind(lib, "curl_slist_append", a.slist_append, l.error) && ok;
    ok = bind(lib, "curl_slist_free_all", a.slist_free_all, l.error) && ok;
    ok = bind(lib, "curl_url", a.url, l.error) && ok;
    ok = bind(lib, "curl_url_set", a.url_set, l.error) && ok;
    ok = bind(lib, "curl_url_get", a.url_get, l.error) && ok;
    ok = bind(lib, "curl_url_cleanup", a.url_cleanup, l.error) && ok;
    ok = bind(lib, "curl_url_strerror", a.url_strerror, l.error) && ok;
    ok = bind(lib, "curl_free", a.free, l.error) && ok;
    // Nothing has been called in the library yet; `ok` stays false, so api() gives null even
    // though some pointers are set.
    if (!ok) return l;
    // A failure here shows again, with its cause, in the first easy call.
    (void)global_init(CURL_GLOBAL_ALL);
    l.ok = true;
    return l;
}

// Initialising a function-local static is thread-safe: concurrent first callers wait for the one
// running load().
const Loaded& loaded() {
    // Never destroyed: detached threads may make requests during exit.
    static const Loaded* l = new Loaded(load());
    return *l;
}

}  // namespace

const Api* api() {
    const Loaded& l = loaded();
    return l.ok ? &l.api : nullptr;
}

// Empty after a successful load, since an error is written only when a step fails.
const std::string& load_error() { return loaded().error; }

}  // namespace qv::curl_library
