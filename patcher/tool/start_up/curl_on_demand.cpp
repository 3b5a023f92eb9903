// libcurl for the developer tools (patcher_tool, agent_tool), loaded on first
// use. The HTTP stack and the libraries it pulls in (TLS, Kerberos, LDAP, SSH,
// IDN, ...) cost the loader tens of milliseconds of processor time to map and
// relocate, which every run would pay at start-up although only the commands
// that download use them. These definitions stand in for the libcurl
// functions our libraries call; the tools are linked with --as-needed, so
// libcurl is not one of their start-up libraries, and the first call loads
// the same system library the linker would have named and forwards every call
// to it.
//
// If the library cannot be loaded, every call fails the way libcurl reports a
// failure (null handles, CURLE_FAILED_INIT and the like), and the text of
// curl_easy_strerror says why.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  bool loaded = false;
  std::string failure;  // why loading failed, for curl_easy_strerror
};

template <class F>
bool bind(void* lib, const char* name, F& out, std::string& failure) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (out == nullptr && failure.empty()) failure = std::string("libcurl lacks ") + name;
  return out != nullptr;
}

CurlApi load() {
  CurlApi api;
  // The library stays loaded for the life of the process.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    api.failure = std::string("libcurl could not be loaded: ") + (why != nullptr ? why : "unknown error");
    return api;
  }
  std::string& f = api.failure;
  bool ok = bind(lib, "curl_global_init", api.global_init, f);
  ok = bind(lib, "curl_easy_init", api.easy_init, f) && ok;
  ok = bind(lib, "curl_easy_cleanup", api.easy_cleanup, f) && ok;
  ok = bind(lib, "curl_easy_reset", api.easy_reset, f) && ok;
  ok = bind(lib, "curl_easy_pause", api.easy_pause, f) && ok;
  ok = bind(lib, "curl_easy_setopt", api.easy_setopt, f) && ok;
  ok = bind(lib, "curl_easy_getinfo", api.easy_getinfo, f) && ok;
  ok = bind(lib, "curl_easy_strerror", api.easy_strerror, f) && ok;
  ok = bind(lib, "curl_free", api.free, f) && ok;
  ok = bind(lib, "curl_multi_init", api.multi_init, f) && ok;
  ok = bind(lib, "curl_multi_cleanup", api.multi_cleanup, f) && ok;
  ok = bind(lib, "curl_multi_add_handle", api.multi_add_handle, f) && ok;
  ok = bind(lib, "curl_multi_remove_handle", api.multi_remove_handle, f) && ok;
  ok = bind(lib, "curl_multi_info_read", api.multi_info_read, f) && ok;
  ok = bind(lib, "curl_multi_setopt", api.multi_setopt, f) && ok;
  ok = bind(lib, "curl_multi_socket_action", api.multi_socket_action, f) && ok;
  ok = bind(lib, "curl_share_init", api.share_init, f) && ok;
  ok = bind(lib, "curl_share_cleanup", api.share_cleanup, f) && ok;
  ok = bind(lib, "curl_share_setopt", api.share_setopt, f) && ok;
  ok = bind(lib, "curl_slist_append", api.slist_append, f) && ok;
  ok = bind(lib, "curl_slist_free_all", api.slist_free_all, f) && ok;
  ok = bind(lib, "curl_url", api.url, f) && ok;
  ok = bind(lib, "curl_url_cleanup", api.url_cleanup, f) && ok;
  ok = bind(lib, "curl_url_get", api.url_get, f) && ok;
  ok = bind(lib, "curl_url_set", api.url_set, f) && ok;
  ok = bind(lib, "curl_url_strerror", api.url_strerror, f) && ok;
  api.loaded = ok;
  return api;
}

// Loaded once, on the first call from any thread; never changes after.
const CurlApi& api() {
  static const CurlApi loaded = load();
  return loaded;
}

}  // namespace

// libcurl's variadic functions take an enum as their last named parameter,
// as their prototypes fix; va_start on it works with every compiler and ABI
// libcurl supports, and libcurl's own definitions do the same.
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long flags) { return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return api().loaded ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr && api().loaded) api().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (api().loaded) api().easy_reset(handle);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return api().loaded ? api().easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

// The one variadic argument has the type the option's number range names.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = api().easy_setopt(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = api().easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  return api().loaded ? api().easy_strerror(code) : api().failure.c_str();
}

void curl_free(void* p) {
  if (p != nullptr && api().loaded) api().free(p);
}

CURLM* curl_multi_init() { return api().loaded ? api().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return api().loaded ? api().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return api().loaded ? api().multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return api().loaded ? api().multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  if (api().loaded) return api().multi_info_read(multi, msgs_in_queue);
  if (msgs_in_queue != nullptr) *msgs_in_queue = 0;
  return nullptr;
}

// Multi options use the same number ranges for their argument types.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!api().loaded) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().multi_setopt(multi, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().multi_setopt(multi, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = api().multi_setopt(multi, option, va_arg(ap, void (*)()));
  } else {
    rc = api().multi_setopt(multi, option, va_arg(ap, curl_off_t));
  }
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask, int* running_handles) {
  return api().loaded ? api().multi_socket_action(multi, s, ev_bitmask, running_handles) : CURLM_BAD_HANDLE;
}

CURLSH* curl_share_init() { return api().loaded ? api().share_init() : nullptr; }

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return api().loaded ? api().share_cleanup(share) : CURLSHE_INVALID;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!api().loaded) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = api().share_setopt(share, option, va_arg(ap, int));  // a curl_lock_data, promoted
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = api().share_setopt(share, option, va_arg(ap, void (*)()));
      break;
    case CURLSHOPT_USERDATA:
      rc = api().share_setopt(share, option, va_arg(ap, void*));
      break;
    default:
      rc = CURLSHE_BAD_OPTION;
      break;
  }
  va_end(ap);
  return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().loaded ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr && api().loaded) api().slist_free_all(list);
}

CURLU* curl_url() { return api().loaded ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (handle != nullptr && api().loaded) api().url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return api().loaded ? api().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return api().loaded ? api().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  return api().loaded ? api().url_strerror(code) : api().failure.c_str();
}

}  // extern "C"
