/*
 * Tells URLs from file names, holds the process-wide state of remote reading (options, tally,
 * listed sizes) and loads the transfer module. SetRemote has to come before the transfers, since
 * they are handed the options by reference through Remote(). RemoteModule publishes the entry in
 * Loaded(), from which ForgetAhead takes it without causing a load.
 */
#include "batch/input/remote.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <strings.h>

#include "batch/input/paths.h"

namespace batch {

bool IsUrl(std::string_view name) {
    auto starts = [&](const char* scheme) {
        size_t n = std::strlen(scheme);
        // The strict comparison refuses a bare scheme and keeps strncasecmp inside the view, which
        // need not end in NUL.
        return name.size() > n && strncasecmp(name.data(), scheme, n) == 0;
    };
    return starts("http://") || starts("https://");
}

std::string UrlBaseName(const std::string& url) { return PercentDecoded(BaseName(url.substr(0, url.find_first_of("?#")))); }

std::string PercentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits are checked beforehand, so stoi cannot throw; "%2541" becomes "%41", decoded
        // once only.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

RemoteTally& Tally() {
    static RemoteTally tally;
    return tally;
}

namespace {
// Guards the map of Sizes(): hold it for as long as the map or an iterator into it is used.
std::mutex sizes_mutex;
std::map<std::string, long long>& Sizes() {
    static std::map<std::string, long long> sizes;
    return sizes;
}
}  // namespace

void NoteSize(const std::string& url, long long size) {
    std::lock_guard lock(sizes_mutex);
    Sizes()[url] = size;
}

long long KnownSize(const std::string& url) {
    std::lock_guard lock(sizes_mutex);
    auto it = Sizes().find(url);
    return it != Sizes().end() ? it->second : 0;
}

namespace {
RemoteOptions& Options() {
    static RemoteOptions options;
    return options;
}
}  // namespace

void SetRemote(const RemoteOptions& options) {
    Options() = options;
    Tally().downloaded = 0;
    Tally().cached = 0;
    Tally().bytes = 0;
}
const RemoteOptions& Remote() { return Options(); }

namespace {
std::atomic<const RemoteEntry*>& Loaded() {
    static std::atomic<const RemoteEntry*> loaded{nullptr};
    return loaded;
}
}  // namespace

// The load is tried once per process: a failure is kept, and later calls return the same text with
// a null `entry`.
std::string RemoteModule(const RemoteEntry*& entry) {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        std::string path = BesideProgram("regnolt-batch-http.so");
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
            return;
        }
        auto make = reinterpret_cast<const RemoteEntry* (*)()>(dlsym(handle, "regnolt_batch_remote"));
        const RemoteEntry* e = make != nullptr ? make() : nullptr;
        // The order matters: `abi` and `size` vouch for the layout before the strings are
        // followed.
        if (e == nullptr || e->abi != kRemoteAbi || e->size != sizeof(RemoteEntry) ||
            std::strcmp(e->version, REGNOLT_MODULE_VERSION) != 0 || std::strcmp(e->name, "http") != 0) {
            error = path + ": a module of another build of regnolt-batch; install the modules of this build";
            return;
        }
        Loaded() = e;
    });
    entry = Loaded().load();
    return error;
}

void FetchAhead(const std::string& url) {
    const RemoteEntry* entry;
    // A load error is dropped here; ReadUrl meets the same one and reports it.
    if (RemoteModule(entry).empty() && entry != nullptr) entry->ahead(url, Remote());
}

void ForgetAhead() {
    // Not loaded for this: a run of files began none.
    if (const RemoteEntry* entry = Loaded().load()) entry->forget();
}

}  // namespace batch
