/*
 * Detects Wine by asking the libraries already in the process for the version functions it
 * exports, and logs the outcome.
 */
#include "duskline/runtime_environment/runtime_environment.hpp"

#include <dlfcn.h>

#include "platform/process_text.hpp"
#include "runtime/log.hpp"

namespace duskline::runtime_environment {

ExportLookup loaded_exports() {
  return [](const char* name) -> std::optional<std::string> {
    // Looks only at what is already loaded; nothing is loaded for the probe.
    void* sym = ::dlsym(RTLD_DEFAULT, name);
    if (sym == nullptr) return std::nullopt;
    // The cast fits only exports that take no arguments and return a C string, so a name with
    // another signature must not be looked up.
    auto fn = reinterpret_cast<const char* (*)()>(sym);
    const char* text = fn();
    if (text == nullptr) return std::nullopt;
    return platform::utf8_lossy(text);
  };
}

RuntimeEnvironment detect(const ExportLookup& lookup) {
  constexpr std::string_view kTarget = "duskline::runtime_environment";
  RuntimeEnvironment env;
  if (auto version = lookup("wine_get_version")) {
    env.wine = true;
    env.wine_version = std::move(version);
    // Asked for only when the version export answered. A missing build id stays empty in the
    // result; "unknown" appears only in the log.
    env.wine_build_id = lookup("wine_get_build_id");
    runtime::log::info(kTarget, "runtime environment detected",
                       {runtime::log::field("wine", true), runtime::log::field("wine_version", *env.wine_version),
                        runtime::log::field("wine_build_id", env.wine_build_id.value_or("unknown"))});
    return env;
  }
  runtime::log::info(kTarget, "runtime environment detected", {runtime::log::field("wine", false)});
  return env;
}

}  // namespace duskline::runtime_environment
