// Inputs named by http:// or https:// URLs: a file (a composite or an
// archive, streamed through the same reading as files), or a directory
// index (a URL ending in '/') whose entries are the inputs.
//
// The transfers live in a module, regnolt-batch-http.so (libcurl and the
// TLS stack under it), which only a run given a URL loads: runs over files
// start as before. This header is the interface between the two.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <time.h>

#include "batch/input/spans.h"

namespace batch {

// Whether `name` is an http:// or https:// URL (the scheme in any case).
bool IsUrl(std::string_view name);

// `s` with its %XX escapes decoded (a '%' without two hex digits stays).
std::string PercentDecoded(std::string_view s);

// The last part of a URL's path, its %XX escapes decoded: the name its leaf is known by.
std::string UrlBaseName(const std::string& url);

// Tries of one transfer and the waits between them (seconds, doubled each time).
inline constexpr int kDefaultTries = 5;
inline constexpr double kFirstWait = 1;
inline constexpr double kLongestWait = 60;

struct RemoteOptions {
    std::string cache_dir;  // empty: nothing kept
    std::string cacert;     // empty: the system's certificate store
    unsigned connections = 4;  // at once to one host
    int tries = kDefaultTries;
    int stall_seconds = 30;  // a transfer that moves no byte this long is retried
    TimeRange range;         // index entries outside are not listed
    const std::atomic<int>* stop = nullptr;  // set by a signal: transfers end
    double first_wait = kFirstWait;
};

// What the transfers of a run did, for its summary.
struct RemoteTally {
    std::atomic<long> downloaded{0}, cached{0};
    std::atomic<long long> bytes{0};
};
RemoteTally& Tally();

// The sizes of files as an index lists them, for the progress line: noted
// by the listing, 0 where none is known.
void NoteSize(const std::string& url, long long size);
long long KnownSize(const std::string& url);

// The options of the transfers of this process, set once before a run.
void SetRemote(const RemoteOptions& options);
const RemoteOptions& Remote();

// A body as it arrives: Next gives the next block (its size), 0 at the end,
// or -1 with `error` set (one line: the URL and the last status or error).
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual long Next(const void** out, std::string& error) = 0;
};

// What the module offers; checked like the writer modules (the version of
// the build) before anything is called.
inline constexpr uint32_t kRemoteAbi = 2;
struct RemoteEntry {
    uint32_t abi;
    uint32_t size;
    const char* version;
    const char* name;  // "http"
    // The entries of the index `url` (ending in '/'), into `urls`; its
    // subdirectories too with `recursive`, else `subdirectories` is set
    // when it has some. Returns "" or why the index cannot be had.
    std::string (*list)(const std::string& url, bool recursive, const RemoteOptions& options,
                        std::vector<std::string>& urls, bool& subdirectories);
    // Opens `url`: sets `stream` to its body, or `cached` to the file in the
    // cache that is still what the server has; `mtime` is its time on the
    // server. Returns "" or the line of why it failed.
    std::string (*open)(const std::string& url, const RemoteOptions& options, std::unique_ptr<ByteStream>& stream,
                        std::string& cached, struct timespec& mtime);
    // Begins the transfer of `url` ahead of its open, where it is small.
    void (*ahead)(const std::string& url, const RemoteOptions& options);
    // Ends the transfers begun ahead and not opened.
    void (*forget)();
};

// The small files an index lists are fetched ahead of their reading, at
// most this many at once beside those read, each of at most kAheadBytes:
// a reader finds its body arriving instead of waiting a round trip for it.
inline constexpr unsigned kMostAhead = 4;
inline constexpr long long kAheadBytes = 2 << 20;

// `url` to be read soon (from the module, if it is loaded; nothing otherwise).
void FetchAhead(const std::string& url);
// The end of a run's reading: what was fetched ahead and not read is dropped.
void ForgetAhead();

// The module's entry, loaded on first use; "" or why it cannot be.
std::string RemoteModule(const RemoteEntry*& entry);

}  // namespace batch

extern "C" {
const batch::RemoteEntry* regnolt_batch_remote(void);
}
