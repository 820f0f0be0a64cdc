#include "batch/input/inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <sys/stat.h>
#include <tuple>

#include "batch/input/paths.h"
#include "batch/input/remote.h"
#include "batch/input/sources.h"
#include "rtl/sys.h"

namespace batch {

namespace {

// False when `dir` itself cannot be listed (told in `problems`); `skipped`
// is set where a subdirectory was not descended into.
bool ListDirectory(const std::string& dir, bool recursive, std::vector<std::string>& files,
                   std::vector<std::pair<std::string, std::string>>& problems, bool& skipped) {
    DIR* d = rtl::sys::calls.opendir(dir.c_str());
    if (d == nullptr) {
        problems.emplace_back(Printable(dir), std::strerror(errno));
        return false;
    }
    std::vector<std::string> subdirs;
    while (dirent* e = rtl::sys::calls.readdir(d)) {
        // Hidden names are skipped: among them the temporary files of a run.
        if (e->d_name[0] == '.') continue;
        std::string path = dir + (dir.back() == '/' ? "" : "/") + e->d_name;
        struct stat st;
        if (rtl::sys::calls.stat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) files.push_back(path);
        // Links to directories are not followed: no loops.
        else if (S_ISDIR(st.st_mode) && recursive && e->d_type != DT_LNK) subdirs.push_back(path);
        else if (S_ISDIR(st.st_mode)) skipped = true;
    }
    rtl::sys::calls.closedir(d);
    for (const std::string& sub : subdirs) ListDirectory(sub, recursive, files, problems, skipped);
    return true;
}

}  // namespace

InputList ListInputs(const std::vector<std::string>& names, bool recursive, unsigned shard_index,
                     unsigned shard_count, const TimeRange& range, bool blocks) {
    InputList list;
    // (path, named, index of the name given)
    std::vector<std::tuple<std::string, bool, size_t>> all;
    auto add = [&](const std::string& name) {
        struct stat st;
        InputList::Given g{name};
        const size_t at = list.given.size();
        if (IsUrl(name) && name.back() == '/') {
            // An index: its entries are the inputs.
            std::vector<std::string> urls;
            g.directory = true;
            const RemoteEntry* module;
            std::string error = RemoteModule(module);
            if (error.empty()) error = module->list(name, recursive, Remote(), urls, g.subdirectories);
            g.listed = error.empty();
            if (!g.listed) list.problems.emplace_back(Printable(name), error);
            for (auto& u : urls) all.emplace_back(std::move(u), false, at);
        } else if (!IsUrl(name) && rtl::sys::calls.stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::vector<std::string> files;
            g.directory = true;
            g.listed = ListDirectory(name, recursive, files, list.problems, g.subdirectories);
            for (auto& f : files) {
                if (!InRange(range, BaseName(f))) {
                    g.outside = true;
                    ++list.outside;
                    continue;
                }
                all.emplace_back(std::move(f), false, at);
            }
        } else if (!InRange(range, BaseName(name))) {
            // Directories are never judged by their names; a file outside
            // the range is not read, so not missed either.
            g.outside = true;
            ++list.outside;
        } else {
            // A missing file fails when it is read, in its place of the list.
            all.emplace_back(name, true, at);
        }
        list.given.push_back(std::move(g));
    };
    bool read_stdin = false;
    for (const std::string& in : names) {
        if (in == "-") {
            if (read_stdin) continue;
            read_stdin = true;
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) add(line);
            }
        } else {
            add(in);
        }
    }
    std::sort(all.begin(), all.end());
    // Block K of N: [K*M/N, (K+1)*M/N), sizes differing by one at most.
    const size_t from = all.size() * shard_index / shard_count, to = all.size() * (shard_index + 1) / shard_count;
    for (size_t i = 0; i < all.size(); ++i)
        if (blocks ? i >= from && i < to : i % shard_count == shard_index) {
            list.paths.push_back(std::move(std::get<0>(all[i])));
            list.named.push_back(std::get<1>(all[i]));
            list.origin.push_back(std::get<2>(all[i]));
        }
    return list;
}

std::vector<long long> InputSizes(const std::vector<std::string>& paths) {
    std::vector<long long> sizes(paths.size(), 0);
    for (size_t i = 0; i < paths.size(); ++i) {
        struct stat st;
        if (IsUrl(paths[i])) sizes[i] = KnownSize(paths[i]);
        else if (rtl::sys::calls.stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) sizes[i] = st.st_size;
    }
    return sizes;
}

}  // namespace batch
