// A shared library the program opens by name when a part of it first needs the library, instead
// of linking it (so an idle station never maps it), and the functions it takes from it by name.
//
// Threads: one object per thread; the callers serialise the opening themselves.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <type_traits>

namespace azk {

struct SharedLibrary {
    // Opens the library; on failure `handle` is null and `error` names the library and why.
    explicit SharedLibrary(const char* name) : name(name), handle(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) {
            const char* why = dlerror();
            error = std::string(name) + ": " + (why ? why : "cannot be loaded");
        }
    }

    // Sets `fn` to the library's function `symbol`; the first one missing is named in `error`.
    template <class F>
    void take(F& fn, const char* symbol) {
        fn = handle ? reinterpret_cast<std::remove_reference_t<F>>(dlsym(handle, symbol)) : nullptr;
        if (!fn && error.empty()) error = std::string(name) + ": no " + symbol;
    }

    const char* name;
    void* handle;
    std::string error;
};

// Where a module of the program is: beside the program in a build folder, otherwise where it is
// installed, `installed` being that place seen from the program's folder.
inline std::filesystem::path module_path(const char* name, const char* installed) {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    const auto beside = folder / name;
    return std::filesystem::exists(beside, ec) ? beside : (folder / installed).lexically_normal();
}

}  // namespace azk
