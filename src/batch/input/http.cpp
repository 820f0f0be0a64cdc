// regnolt-batch-http.so: the transfers of http(s) inputs through libcurl
// (remote.h). All transfers run on one multi handle, driven by one thread
// of the module; each body goes into a bounded queue of blocks, which its
// reader takes as a stream: downloading, inflating and decoding overlap,
// and a slow reader pauses its transfer instead of filling memory.
//
// A transfer cut short goes on from where it stopped (Range, with If-Range
// on the validator, so that a file changed meanwhile is not spliced); the
// end of a body of no stated length is confirmed the same way before the
// reader is told; cut bodies, 5xx, 429 and stalls are tried again after
// growing waits; the reader only ever sees whole bodies or one failure line.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "batch/input/remote.h"

namespace batch {

namespace {

using Clock = std::chrono::steady_clock;

bool Stopped(const RemoteOptions& o) { return o.stop != nullptr && o.stop->load(std::memory_order_relaxed) != 0; }

class Transfer;

// The one multi handle of the process and the one thread that drives it:
// every request of every transfer, the connections (at most so many to a
// host, kept for the next request), the name lookups and TLS sessions.
// Readers hand transfers in and take them out; all of libcurl is called
// by this thread alone.
class Engine {
public:
    explicit Engine(unsigned connections);
    // A transfer to begin; it stays the engine's until Release.
    void Add(Transfer* t);
    // The reader took some of a paused transfer's body.
    void Resume(Transfer* t);
    // Whatever `t` is doing, it leaves the engine; returns when it has.
    void Release(Transfer* t);
    CURLSH* share() const { return share_; }

private:
    void Loop();
    void Launch(Transfer* t);

    CURLM* multi_;
    CURLSH* share_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    std::vector<Transfer*> adds_, resumes_, releases_;
    std::set<Transfer*> released_;
    // The engine thread's own.
    std::set<Transfer*> active_;
    std::multimap<Clock::time_point, Transfer*> later_;
};

// The engine, begun by the first transfer (with the run's limit of connections to a host).
Engine& Engines(unsigned connections) {
    static Engine* engine = new Engine(connections);  // kept to the end: its thread is
    return *engine;
}

// The parts of a URL that matter here, or false when it is none of http(s).
struct Url {
    std::string scheme, host, port, path;
};
bool Parse(const std::string& text, Url& url) {
    CURLU* u = curl_url();
    bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    auto part = [&](CURLUPart which, std::string& out, unsigned flags = 0) {
        char* value = nullptr;
        if (curl_url_get(u, which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
        curl_free(value);
    };
    if (ok) {
        part(CURLUPART_SCHEME, url.scheme);
        part(CURLUPART_HOST, url.host);
        part(CURLUPART_PORT, url.port, CURLU_DEFAULT_PORT);
        part(CURLUPART_PATH, url.path);
        for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : url.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ok = url.scheme == "http" || url.scheme == "https";
    }
    curl_url_cleanup(u);
    return ok;
}

// `ref` resolved against `base`, or "".
std::string Resolve(const std::string& base, const std::string& ref) {
    CURLU* u = curl_url();
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
        char* value = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &value, 0) == CURLUE_OK) out = value;
        curl_free(value);
    }
    curl_url_cleanup(u);
    return out;
}

// The file of `url` in the cache, or "" with `problem` set where its host
// or path could lead a write astray.
std::string CachePath(const std::string& dir, const Url& url, std::string& problem) {
    std::string host = url.host;
    if (!url.port.empty() && url.port != (url.scheme == "https" ? "443" : "80")) host += "_" + url.port;
    std::string path = PercentDecoded(url.path);
    std::vector<std::string> parts{host};
    for (size_t start = 0; start <= path.size();) {
        size_t slash = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, slash - start);
        if (!part.empty()) parts.push_back(part);
        start = slash + 1;
    }
    std::string out = dir;
    for (const std::string& part : parts) {
        bool bad = part == "." || part == ".." || part.front() == '.';
        for (unsigned char c : part) bad = bad || c < 0x20 || c == 0x7F || c == '/' || c == '\\';
        if (bad) {
            problem = "a path the cache does not take (a hidden, '..' or control-character part)";
            return "";
        }
        out += "/" + part;
    }
    if (parts.size() < 2) {
        problem = "no file name to keep in the cache";
        return "";
    }
    return out;
}

std::string Hidden(const std::string& path, const std::string& suffix) {
    size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + suffix;
}

struct Validators {
    std::string etag, last_modified;
    long long length = -1;
};

Validators ReadValidators(const std::string& path) {
    Validators v;
    std::ifstream in(Hidden(path, ".http"));
    std::string key, line;
    while (in >> key && std::getline(in >> std::ws, line)) {
        if (key == "etag") v.etag = line;
        else if (key == "last-modified") v.last_modified = line;
        else if (key == "length") v.length = std::atoll(line.c_str());
    }
    return v;
}

bool MakeDirs(const std::string& file) {
    for (size_t at = 1; (at = file.find('/', at)) != std::string::npos; ++at) {
        std::string dir = file.substr(0, at);
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// One body: fetched by the engine's requests, taken by the reader as a stream.
class Transfer : public ByteStream {
public:
    enum class State { Waiting, Body, NotModified, Failed };

    // `counted`: an input of the run, told in its summary (not an index).
    Transfer(std::string url, const RemoteOptions& o, std::string cache_path, bool counted = true)
        : url_(std::move(url)), o_(o), cache_path_(std::move(cache_path)), counted_(counted) {
        if (!cache_path_.empty()) {
            struct stat st;
            Validators v = ReadValidators(cache_path_);
            if (stat(cache_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && v.length == st.st_size) cached_ = v;
        }
    }
    ~Transfer() override {
        if (engine_ != nullptr) engine_->Release(this);
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }

    void Start() {
        engine_ = &Engines(std::max(1u, o_.connections));
        engine_->Add(this);
    }

    // Waits for the answer to the first request.
    State Answer(std::string& error, struct timespec& mtime) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return state_ != State::Waiting; });
        error = error_;
        mtime.tv_sec = answered_filetime_ > 0 ? answered_filetime_ : 0;
        mtime.tv_nsec = 0;
        return state_;
    }

    long Next(const void** out, std::string& error) override {
        std::unique_lock lock(mutex_);
        if (!current_.empty()) {
            queued_ -= current_.size();
            current_.clear();
            // Room again: the transfer goes on (not at once, so that it is not paused at every block).
            if (paused_ && queued_ <= kQueueBytes / 2) {
                paused_ = false;
                engine_->Resume(this);
            }
        }
        while (blocks_.empty() && !ended_) {
            if (Stopped(o_)) {
                error = "interrupted";
                return -1;
            }
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (blocks_.empty()) {
            error = error_;
            return error_.empty() ? 0 : -1;
        }
        current_ = std::move(blocks_.front());
        blocks_.pop_front();
        *out = current_.data();
        return static_cast<long>(current_.size());
    }

    // The whole body in memory (an index, of at most `limit` bytes), or false with `error`.
    bool All(std::string& body, std::string& error, size_t limit) {
        const void* block;
        for (long n; (n = Next(&block, error)) != 0;) {
            if (n < 0) return false;
            if (body.size() + static_cast<size_t>(n) > limit) {
                error = "an index larger than " + std::to_string(limit >> 20) + " MB";
                return false;
            }
            body.append(static_cast<const char*>(block), static_cast<size_t>(n));
        }
        return true;
    }

private:
    static constexpr size_t kQueueBytes = size_t{8} << 20;

    // The headers of one response (the last of any 1xx).
    struct Response {
        long status = 0;
        std::string phrase;
        std::string etag, last_modified, location, retry_after, content_range;
        long long length = -1;
    };

    static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.compare(0, 5, "HTTP/") == 0) {
            t->response_ = Response{};
            size_t sp = line.find(' ');
            if (sp != std::string::npos) {
                t->response_.status = std::atol(line.c_str() + sp + 1);
                size_t sp2 = line.find(' ', sp + 1);
                // A server's words into a line of ours: printable ASCII only.
                if (sp2 != std::string::npos)
                    for (char c : line.substr(sp2 + 1, 80))
                        if (c >= 0x20 && c < 0x7F) t->response_.phrase += c;
            }
            return size * n;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) return size * n;
        std::string key = line.substr(0, colon);
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(" \t", colon + 1);
        std::string value = v == std::string::npos ? "" : line.substr(v);
        Response& r = t->response_;
        if (key == "etag") r.etag = value;
        else if (key == "last-modified") r.last_modified = value;
        else if (key == "location") r.location = value;
        else if (key == "retry-after") r.retry_after = value;
        else if (key == "content-range") r.content_range = value;
        else if (key == "content-length") r.length = std::atoll(value.c_str());
        return size * n;
    }

    static size_t OnBody(char* data, size_t size, size_t n, void* self) {
        return static_cast<Transfer*>(self)->Body(data, size * n);
    }

    size_t Body(const char* data, size_t n) {
        const Response& r = response_;
        if (r.status != 200 && r.status != 206) return n;  // an error page, or a redirect's: not the body
        {
            // A full buffer holds the transfer back: libcurl keeps this block and gives it again on resuming.
            std::lock_guard lock(mutex_);
            if (queued_ >= kQueueBytes) {
                paused_ = true;
                return CURL_WRITEFUNC_PAUSE;
            }
        }
        if (!taking_) {
            if (got_ == 0 && r.status == 200) {
                total_ = r.length;
                validators_ = {r.etag, r.last_modified, r.length};
                // The file's time on the server, told with the first block: what outputs are held against.
                if (!r.last_modified.empty()) filetime_ = std::max<time_t>(curl_getdate(r.last_modified.c_str(), nullptr), 0);
            } else if (got_ > 0 && r.status == 206) {
                // Only the rest, from where it stopped, of the same file.
                long long from = -1, to = -1, whole = -1;
                int fields = std::sscanf(r.content_range.c_str(), "bytes %lld-%lld/%lld", &from, &to, &whole);
                if (fields < 1 || from != got_) {
                    fatal_ = "the server resumed at another place";
                    return 0;
                }
                if (fields == 3 && total_ < 0) total_ = whole;
            } else if (got_ > 0 && r.status == 200 && (SameFile(r) || (confirming_ && IfRange().empty())) &&
                       (confirming_ || r.length < 0 || r.length == total_)) {
                // The whole file again, from a server that gives no ranges:
                // what was had is passed over, the rest (if any) goes on.
                if (confirming_ && r.length == got_) {
                    confirmed_ = true;
                    return 0;  // the same length: no need to fetch it all again
                }
                skip_ = got_;
                if (total_ < 0) total_ = r.length;
            } else {
                fatal_ = got_ > 0 ? "the file changed on the server during the download" : "unexpected partial content";
                return 0;
            }
            taking_ = true;
            if (!cache_path_.empty() && part_fd_ < 0 && !OpenPart()) return 0;
            std::lock_guard lock(mutex_);
            if (state_ == State::Waiting) {
                state_ = State::Body;
                answered_filetime_ = filetime_;
                cv_.notify_all();
            }
        }
        size_t arrived = n;
        if (skip_ > 0) {
            size_t passed = static_cast<size_t>(std::min<long long>(skip_, static_cast<long long>(n)));
            skip_ -= static_cast<long long>(passed);
            data += passed;
            n -= passed;
            if (n == 0) return arrived;
            // More than was had, of a body that cannot be told the same by a validator.
            if (!SameFile(response_)) {
                fatal_ = "the body ended early at " + std::to_string(got_) + " bytes, and there is no validator to resume it by";
                return 0;
            }
        }
        if (part_fd_ >= 0) {
            for (size_t done = 0; done < n;) {
                ssize_t w = write(part_fd_, data + done, n - done);
                if (w < 0) {
                    fatal_ = std::string("cannot write the cache: ") + std::strerror(errno);
                    return 0;
                }
                done += static_cast<size_t>(w);
            }
        }
        std::unique_lock lock(mutex_);
        if (Stopped(o_)) return 0;
        blocks_.emplace_back(data, n);
        queued_ += n;
        got_ += static_cast<long long>(n);
        if (counted_) Tally().bytes += static_cast<long long>(n);
        cv_.notify_all();
        return arrived;
    }

    // The response is of the file first had: the same validator, and one there is.
    bool SameFile(const Response& r) const {
        if (!validators_.etag.empty()) return r.etag == validators_.etag && r.etag.compare(0, 2, "W/") != 0;
        return !validators_.last_modified.empty() && r.last_modified == validators_.last_modified;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return Stopped(static_cast<Transfer*>(self)->o_) ? 1 : 0;
    }

    bool OpenPart() {
        part_ = Hidden(cache_path_, ".part-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        if (!MakeDirs(cache_path_) ||
            (part_fd_ = open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
            fatal_ = std::string("cannot write the cache: ") + std::strerror(errno);
            part_.clear();
            return false;
        }
        return true;
    }

    void DropPart() {
        if (part_fd_ >= 0) close(part_fd_);
        part_fd_ = -1;
        if (!part_.empty()) unlink(part_.c_str());
        part_.clear();
    }

    // The complete body into its place in the cache, with its validators.
    void KeepPart() {
        if (part_fd_ < 0) return;
        bool ok = fsync(part_fd_) == 0;
        if (filetime_ > 0) {
            struct timespec times[2] = {{filetime_, 0}, {filetime_, 0}};
            futimens(part_fd_, times);
        }
        ok = close(part_fd_) == 0 && ok;
        part_fd_ = -1;
        std::string meta = Hidden(cache_path_, ".http"), meta_part = Hidden(cache_path_, ".http.part");
        {
            std::ofstream out(meta_part);
            if (!validators_.etag.empty()) out << "etag " << validators_.etag << "\n";
            if (!validators_.last_modified.empty()) out << "last-modified " << validators_.last_modified << "\n";
            out << "length " << got_ << "\n";
            ok = ok && static_cast<bool>(out.flush());
        }
        // The old validators go first: a copy is never taken for what it is not.
        unlink(meta.c_str());
        if (ok && rename(part_.c_str(), cache_path_.c_str()) == 0) {
            part_.clear();
            rename(meta_part.c_str(), meta.c_str());
        } else {
            unlink(meta_part.c_str());
            DropPart();
        }
    }

    void End(State state, const std::string& error) {
        if (!error.empty() || Stopped(o_) || abandoned_) DropPart();
        std::lock_guard lock(mutex_);
        if (state_ == State::Waiting) {
            state_ = state;
            answered_filetime_ = filetime_;
        }
        if (!error.empty()) error_ = error;
        ended_ = true;
        cv_.notify_all();
    }

    // The body is whole: into the cache, and its end to the reader.
    void Complete() {
        if (filetime_ == 0 && !validators_.last_modified.empty()) filetime_ = curl_getdate(validators_.last_modified.c_str(), nullptr);
        KeepPart();
        if (counted_) Tally().downloaded++;
        End(State::Body, "");
    }

    // The resumable validator: a strong ETag, else the date.
    std::string IfRange() const {
        if (!validators_.etag.empty() && validators_.etag.compare(0, 2, "W/") != 0) return validators_.etag;
        return validators_.last_modified;
    }

public:
    // What the engine does with a transfer after a request of it ended.
    struct Step {
        enum Kind { Finished, Again, Later } kind;
        double seconds = 0;  // for Later
    };

    CURL* easy() const { return curl_; }
    const std::string& cache_path() const { return cache_path_; }
    bool RunStopped() const { return Stopped(o_); }

    // The next request, made ready for the engine; false when the run is
    // stopped (the transfer has ended then).
    bool Begin() {
        if (Stopped(o_)) {
            End(State::Failed, "interrupted");
            return false;
        }
        curl_ = curl_easy_init();
        errors_[0] = '\0';
        curl_easy_setopt(curl_, CURLOPT_PRIVATE, this);
        curl_easy_setopt(curl_, CURLOPT_URL, current_url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_SHARE, engine_->share());
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, checked hop by hop
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, "regnolt-batch/" REGNOLT_VERSION);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errors_);
        curl_easy_setopt(curl_, CURLOPT_FILETIME, 1L);
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::max(o_.stall_seconds, 1)));
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(o_.stall_seconds, 1)));
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!o_.cacert.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, o_.cacert.c_str());
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        if (got_ > 0 && confirming_ && IfRange().empty()) {
            // Nothing to resume by: the whole body again, to count it.
        } else if (got_ > 0) {
            headers_ = curl_slist_append(headers_, ("Range: bytes=" + std::to_string(got_) + "-").c_str());
            headers_ = curl_slist_append(headers_, ("If-Range: " + IfRange()).c_str());
        } else if (cached_) {
            if (!cached_->etag.empty()) headers_ = curl_slist_append(headers_, ("If-None-Match: " + cached_->etag).c_str());
            if (!cached_->last_modified.empty())
                headers_ = curl_slist_append(headers_, ("If-Modified-Since: " + cached_->last_modified).c_str());
        }
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        taking_ = false;
        confirmed_ = false;
        skip_ = 0;
        fatal_.clear();
        response_ = Response{};
        std::lock_guard lock(mutex_);
        paused_ = false;
        return true;
    }

    // The engine has taken the request out of its hands, done with `res`:
    // the transfer ends, or goes on with another request now or later.
    Step Done(CURLcode res) {
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t filetime = -1;
        if (got_ > 0 && filetime_ == 0 && curl_easy_getinfo(curl_, CURLINFO_FILETIME_T, &filetime) == CURLE_OK && filetime > 0)
            filetime_ = static_cast<time_t>(filetime);
        std::string error = errors_[0] != '\0' ? errors_ : curl_easy_strerror(res);
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        curl_easy_cleanup(curl_);
        curl_ = nullptr;
        const Response r = response_;
        auto finish = [this](State state, const std::string& why) {
            End(state, why);
            return Step{Step::Finished};
        };
        auto complete = [this] {
            Complete();
            return Step{Step::Finished};
        };

        if (Stopped(o_)) return finish(State::Failed, "interrupted");
        if (confirmed_) return complete();
        if (!fatal_.empty()) return finish(State::Failed, fatal_);
        bool transient = false;
        if (res == CURLE_OK && (status == 200 || status == 206)) {
            if (skip_ > 0) return finish(State::Failed, "the file changed on the server during the download");
            if (total_ >= 0 && got_ < total_) {
                last_ = "cut short at " + std::to_string(got_) + " of " + std::to_string(total_) + " bytes";
                transient = true;
            } else if (total_ < 0 && got_ > 0 && (!confirming_ || got_ > confirm_from_)) {
                // A body of no stated length ends where its connection or
                // its last chunk did: whether the file does is asked of the
                // server before the reader is told. The first asking is
                // part of every such body; one that finds more is a retry.
                bool went_on = confirming_;
                confirming_ = true;
                confirm_from_ = got_;
                if (!went_on) return Step{Step::Again};
                last_ = "the body ended early at " + std::to_string(got_) + " bytes";
                transient = true;
            } else {
                return complete();
            }
        } else if (res == CURLE_OK && status == 416 && confirming_) {
            // Nothing from where it ended: it ended there, unless the file is now of another length.
            long long whole = -1;
            if (std::sscanf(r.content_range.c_str(), "bytes */%lld", &whole) == 1 && whole != got_)
                return finish(State::Failed, "the file changed on the server during the download");
            return complete();
        } else if (res == CURLE_OK && status == 304 && cached_ && got_ == 0) {
            filetime_ = cached_->last_modified.empty() ? 0 : curl_getdate(cached_->last_modified.c_str(), nullptr);
            Tally().cached++;
            return finish(State::NotModified, "");
        } else if (res == CURLE_OK && status >= 300 && status < 400 && !r.location.empty()) {
            std::string next = Resolve(current_url_, r.location);
            Url from, to;
            Parse(current_url_, from);
            if (next.empty() || !Parse(next, to))
                return finish(State::Failed, "redirected to " + r.location + ", which is not http(s): not followed");
            if (from.scheme == "https" && to.scheme == "http")
                return finish(State::Failed, "redirected from https to http (" + next + "): not followed");
            if (++redirects_ > 8) return finish(State::Failed, "too many redirects");
            current_url_ = next;
            return Step{Step::Again};
        } else if (res == CURLE_OK) {
            last_ = "HTTP " + std::to_string(status) + (r.phrase.empty() ? "" : " " + r.phrase);
            // The server's own errors, and a busy one's, pass; the rest stay as they are.
            transient = status >= 500 || status == 429 || status == 408;
            if (!transient) return finish(State::Failed, last_);
        } else {
            last_ = error;
            switch (res) {
            case CURLE_PARTIAL_FILE:
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_OPERATION_TIMEDOUT:
            case CURLE_GOT_NOTHING:
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
                transient = true;
                if (res == CURLE_OPERATION_TIMEDOUT) last_ = "stalled: " + error;
                break;
            default:
                return finish(State::Failed, last_);
            }
        }
        if (got_ > 0 && IfRange().empty()) return finish(State::Failed, last_ + " (and no validator to resume it by)");
        if (++tries_ >= o_.tries) return finish(State::Failed, last_ + " (after " + std::to_string(tries_) + " tries)");
        double pause = wait_;
        if (!r.retry_after.empty()) {
            char* end = nullptr;
            double seconds = std::strtod(r.retry_after.c_str(), &end);
            if (end != r.retry_after.c_str() && *end == '\0') pause = seconds;
            else if (time_t at = curl_getdate(r.retry_after.c_str(), nullptr); at > 0) pause = static_cast<double>(at - time(nullptr));
            pause = std::clamp(pause, 0.0, kLongestWait);
        }
        wait_ = std::min(wait_ * 2, kLongestWait);
        return Step{Step::Later, pause};
    }

    // Out of the engine before its end: the reader is gone, or the run stopped.
    void Drop(const char* why) {
        {
            std::lock_guard lock(mutex_);
            if (!Stopped(o_)) abandoned_ = true;
        }
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
        curl_ = nullptr;
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        End(State::Failed, why);
    }

private:
    const std::string url_;
    const RemoteOptions& o_;
    Engine* engine_ = nullptr;
    // Of the requests, the engine thread's own.
    CURL* curl_ = nullptr;
    struct curl_slist* headers_ = nullptr;
    char errors_[CURL_ERROR_SIZE] = "";
    std::string current_url_ = url_, last_;
    int redirects_ = 0, tries_ = 0;
    double wait_ = o_.first_wait;
    const std::string cache_path_;
    const bool counted_;
    std::optional<Validators> cached_;
    Validators validators_;
    Response response_;
    bool taking_ = false;
    bool confirming_ = false;     // the end of a body of no stated length is being asked after
    bool confirmed_ = false;      // the whole body again was of the length had
    long long confirm_from_ = 0;  // where it was when asked
    long long skip_ = 0;          // bytes of a whole body again still to pass over
    std::string fatal_;
    long long got_ = 0, total_ = -1;
    time_t filetime_ = 0;
    std::string part_;
    int part_fd_ = -1;

    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Waiting;
    std::deque<std::string> blocks_;
    std::string current_;
    size_t queued_ = 0;
    bool ended_ = false, abandoned_ = false;
    bool paused_ = false;  // the body's buffer was full: the engine resumes it when the reader takes some
    time_t answered_filetime_ = 0;
    std::string error_;
};

Engine::Engine(unsigned connections) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
    // One transfer to a connection: a paused HTTP/2 stream must not hold back the others on its connection,
    // and --connections stays the number of transfers at once to a host.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    // The connections are the multi handle's; lookups and TLS sessions are shared beside them.
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    std::thread([this] { Loop(); }).detach();
}

void Engine::Add(Transfer* t) {
    std::lock_guard lock(mutex_);
    adds_.push_back(t);
    curl_multi_wakeup(multi_);
}

void Engine::Resume(Transfer* t) {
    std::lock_guard lock(mutex_);
    resumes_.push_back(t);
    curl_multi_wakeup(multi_);
}

void Engine::Release(Transfer* t) {
    std::unique_lock lock(mutex_);
    releases_.push_back(t);
    curl_multi_wakeup(multi_);
    released_cv_.wait(lock, [&] { return released_.count(t) != 0; });
    released_.erase(t);
}

void Engine::Launch(Transfer* t) {
    if (!t->Begin()) return;
    curl_multi_add_handle(multi_, t->easy());
    active_.insert(t);
}

void Engine::Loop() {
    for (;;) {
        std::vector<Transfer*> adds, resumes, releases;
        {
            std::lock_guard lock(mutex_);
            adds.swap(adds_);
            resumes.swap(resumes_);
            releases.swap(releases_);
        }
        std::set<Transfer*> going(releases.begin(), releases.end());
        for (Transfer* t : releases) {
            for (auto it = later_.begin(); it != later_.end();) it = it->second == t ? later_.erase(it) : std::next(it);
            if (active_.erase(t) != 0) {
                curl_multi_remove_handle(multi_, t->easy());
                t->Drop("abandoned");
            }
        }
        for (Transfer* t : adds)
            if (going.count(t) == 0) Launch(t);
        for (Transfer* t : resumes)
            if (going.count(t) == 0 && active_.count(t) != 0) curl_easy_pause(t->easy(), CURLPAUSE_CONT);
        {
            // Gone from the engine: their readers may free them.
            std::lock_guard lock(mutex_);
            released_.insert(releases.begin(), releases.end());
            if (!releases.empty()) released_cv_.notify_all();
        }
        // A stopped run ends every transfer, paused, waiting or under way.
        for (auto it = active_.begin(); it != active_.end();) {
            Transfer* t = *it;
            if (!t->RunStopped()) {
                ++it;
                continue;
            }
            it = active_.erase(it);
            curl_multi_remove_handle(multi_, t->easy());
            t->Drop("interrupted");
        }
        auto now = Clock::now();
        while (!later_.empty() && (later_.begin()->first <= now || later_.begin()->second->RunStopped())) {
            Transfer* t = later_.begin()->second;
            later_.erase(later_.begin());
            Launch(t);
        }
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            CURLcode res = m->data.result;
            curl_multi_remove_handle(multi_, m->easy_handle);
            active_.erase(t);
            Transfer::Step step = t->Done(res);
            if (step.kind == Transfer::Step::Again) Launch(t);
            else if (step.kind == Transfer::Step::Later)
                later_.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.seconds)), t);
        }
        // Woken by a transfer's sockets, a reader, or the next retry; at least
        // this often to see a stopped run.
        long wait_ms = 100;
        if (!later_.empty()) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(later_.begin()->first - Clock::now()).count();
            wait_ms = std::clamp<long>(until, 0, wait_ms);
        }
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
}

// The transfer of `url`, begun; null with `problem` set where it cannot be.
std::unique_ptr<Transfer> StartTransfer(const std::string& url, const RemoteOptions& o, std::string& problem) {
    Url u;
    if (!Parse(url, u)) {
        problem = "not a URL this program reads";
        return nullptr;
    }
    std::string cache_path;
    if (!o.cache_dir.empty()) {
        cache_path = CachePath(o.cache_dir, u, problem);
        if (cache_path.empty()) return nullptr;
    }
    auto t = std::make_unique<Transfer>(url, o, cache_path);
    t->Start();
    return t;
}

// Transfers begun before their reader opens them, by URL.
std::mutex ahead_mutex;
std::map<std::string, std::unique_ptr<Transfer>>& Ahead() {
    static auto* ahead = new std::map<std::string, std::unique_ptr<Transfer>>;  // kept to the end, as the engine
    return *ahead;
}

void FetchAhead(const std::string& url, const RemoteOptions& o) {
    long long size = KnownSize(url);
    if (size <= 0 || size > kAheadBytes || Stopped(o)) return;
    std::lock_guard lock(ahead_mutex);
    if (Ahead().size() >= kMostAhead || Ahead().count(url) != 0) return;
    std::string problem;
    // One that cannot even begin is told when it is opened.
    if (auto t = StartTransfer(url, o, problem)) Ahead().emplace(url, std::move(t));
}

void ForgetAhead() {
    std::map<std::string, std::unique_ptr<Transfer>> left;
    {
        std::lock_guard lock(ahead_mutex);
        left.swap(Ahead());
    }
    // Each leaves the engine as it goes, and what it kept of its body with it.
}

std::string Open(const std::string& url, const RemoteOptions& o, std::unique_ptr<ByteStream>& stream, std::string& cached,
                 struct timespec& mtime) {
    std::unique_ptr<Transfer> t;
    {
        std::lock_guard lock(ahead_mutex);
        if (auto it = Ahead().find(url); it != Ahead().end()) {
            t = std::move(it->second);
            Ahead().erase(it);
        }
    }
    std::string problem;
    if (!t && !(t = StartTransfer(url, o, problem))) return problem;
    const std::string cache_path = t->cache_path();
    std::string error;
    switch (t->Answer(error, mtime)) {
    case Transfer::State::Body:
        stream = std::move(t);
        return "";
    case Transfer::State::NotModified:
        cached = cache_path;
        return "";
    default:
        return error;
    }
}

// The href values of an index page, with the size that ends the line of
// each in nginx's listing (-1 where there is none).
std::vector<std::pair<std::string, long long>> Links(const std::string& page) {
    std::vector<std::pair<std::string, long long>> out;
    for (size_t at = 0; (at = page.find("href=", at)) != std::string::npos;) {
        at += 5;
        if (at >= page.size()) break;
        char quote = page[at];
        size_t end;
        if (quote == '"' || quote == '\'') end = page.find(quote, ++at);
        else end = page.find_first_of(" >\t\n", at);
        if (end == std::string::npos) break;
        // The one entity of a name in HTML that matters here.
        std::string href;
        for (size_t i = at; i < end; ++i) {
            href += page[i];
            if (page.compare(i, 5, "&amp;") == 0) i += 4;
        }
        size_t eol = std::min(page.find('\n', end), page.size());
        size_t last = page.find_last_not_of(" \t\r", eol - 1);
        size_t first = last == std::string::npos ? last : page.find_last_not_of("0123456789", last);
        long long size = first != std::string::npos && first < last && first > end && page[first] == ' '
                             ? std::atoll(page.c_str() + first + 1)
                             : -1;
        out.emplace_back(std::move(href), size);
        at = end;
    }
    return out;
}

void List(const std::string& url, bool recursive, const RemoteOptions& o, std::vector<std::string>& urls,
          bool& subdirectories, std::vector<std::string>& problems, int depth) {
    Url base;
    if (!Parse(url, base)) {
        problems.push_back(url + ": not a URL this program reads");
        return;
    }
    // Fetched each run, and never kept: the index is what tells of new files.
    Transfer t(url, o, "", false);
    t.Start();
    std::string page, error;
    struct timespec mtime;
    if (t.Answer(error, mtime) != Transfer::State::Body || !t.All(page, error, size_t{64} << 20)) {
        problems.push_back(url + ": " + (error.empty() ? "no index" : error));
        return;
    }
    std::vector<std::string> subdirs;
    for (const auto& [href, size] : Links(page)) {
        if (href.empty() || href[0] == '?' || href[0] == '#') continue;
        std::string decoded = PercentDecoded(href);
        if (decoded.find("..") != std::string::npos && (decoded == ".." || decoded.find("../") != std::string::npos ||
                                                        decoded.find("/..") != std::string::npos))
            continue;
        std::string next = Resolve(url, href);
        Url to;
        if (next.empty() || !Parse(next, to)) continue;
        // Only below the index, on its own host.
        if (to.scheme != base.scheme || to.host != base.host || to.port != base.port) continue;
        if (next.find_first_of("?#") != std::string::npos) continue;
        if (to.path.size() <= base.path.size() || to.path.compare(0, base.path.size(), base.path) != 0) continue;
        std::string rest = to.path.substr(base.path.size());
        bool dir = rest.back() == '/';
        if (dir) rest.pop_back();
        if (rest.empty() || rest.find('/') != std::string::npos) continue;
        std::string name = PercentDecoded(rest);
        // Hidden names pass, and the links to the newest file, which is listed under its own name too.
        if (name[0] == '.' || name.find("-latest-") != std::string::npos) continue;
        if (!InRange(o.range, name)) continue;
        if (dir) {
            if (recursive && depth < 32) subdirs.push_back(next);
            else subdirectories = true;
        } else {
            urls.push_back(next);
            if (size >= 0) NoteSize(next, size);
        }
    }
    for (const std::string& sub : subdirs) List(sub, recursive, o, urls, subdirectories, problems, depth + 1);
}

std::string ListEntry(const std::string& url, bool recursive, const RemoteOptions& o, std::vector<std::string>& urls,
                      bool& subdirectories) {
    std::vector<std::string> problems;
    List(url, recursive, o, urls, subdirectories, problems, 0);
    std::string out;
    for (const std::string& p : problems) out += (out.empty() ? "" : "; ") + p;
    // The line names the URL of the index already.
    if (out.compare(0, url.size() + 2, url + ": ") == 0 && problems.size() == 1) out = out.substr(url.size() + 2);
    return out;
}

const RemoteEntry kEntry{kRemoteAbi,  sizeof(RemoteEntry), REGNOLT_MODULE_VERSION, "http", ListEntry, Open,
                         FetchAhead, ForgetAhead};

}  // namespace

}  // namespace batch

extern "C" const batch::RemoteEntry* regnolt_batch_remote(void) {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready ? &batch::kEntry : nullptr;
}
