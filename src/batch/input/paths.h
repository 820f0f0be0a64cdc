// The directory and the last name of a path, as dirname(1) and basename(1)
// give them, without touching the file system; and where the program's own
// modules and helpers lie.
#pragma once

#include <string>
#include <string_view>

namespace batch {

// "." for a bare name, "/" for a name in the root.
inline std::string DirName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

inline std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether a name is that of a tar archive (.tar, possibly compressed, .tgz):
// one that holds many composites, unlike a single composite's .gz.
inline bool NamedLikeTar(std::string_view name) {
    for (std::string_view end : {".tar", ".tgz", ".tbz2", ".txz"})
        if (name.ends_with(end)) return true;
    size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(0, dot).ends_with(".tar");
}

// Where the modules and helpers are installed, from the directory of the installed program.
inline constexpr const char* kModuleDir = "../lib/regnolt";

// The directory of the running program.
std::string ProgramDir();

// The path of `file` in the program's own directory (modules and helpers).
std::string BesideProgram(const char* file);

}  // namespace batch
