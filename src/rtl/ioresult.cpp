/*
 * Keeps one pending I/O failure as a code, a name and a flag for its wording, shared by the whole
 * process without a lock. SetIOResult and SetIOErrno overwrite whatever was pending; IOResult
 * reads the code without clearing it, and RaisePending turns it into an EInOutError.
 */
#include "rtl/ioresult.h"

#include <cerrno>

namespace rtl {

namespace detail {
int32_t pending_code = 0;
}  // namespace detail

namespace {

// Needed because an unmapped errno may share its number with a code of IOMessage: EIO is 5 on
// Linux and would read "Dateizugriff verweigert" instead of "E/A-Fehler 5".
bool pending_generic = false;
std::string pending_name;

struct MappedErrno {
    int32_t code;
    bool own;  // false: the errno's own number, with the generic message
};

MappedErrno MapErrno(int err) {
    switch (err) {
        case ENOENT: return {kFileNotFound, true};
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return {kPathNotFound, true};
        case EMFILE:
        case ENFILE: return {kTooManyOpenFiles, true};
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return {kAccessDenied, true};
        case EBADF: return {kInvalidHandle, true};
        case ENOSPC:
        case EDQUOT: return {kDiskFull, true};
        default: return {static_cast<int32_t>(err), false};
    }
}

std::string GenericIOMessage(int32_t code) { return "E/A-Fehler " + std::to_string(code); }

}  // namespace

std::string IOMessage(int32_t code, std::string_view name) {
    switch (code) {
        case 2: return "Die angegebene Datei wurde nicht gefunden";
        case 3: return "Ungültiger Dateiname - " + std::string(name);
        case 4: return "Zu viele geöffnete Dateien";
        case 5: return "Dateizugriff verweigert";
        case 100: return "Versuch hinter dem Dateiende zu lesen";
        case 101: return "Zu wenig Speicherplatz";
        case 106: return "Ungültige numerische Eingabe";
        default: return GenericIOMessage(code);
    }
}

void SetIOResult(int32_t code) {
    detail::pending_code = code;
    pending_generic = false;
    pending_name.clear();
}

void SetIOErrno(int err, std::string_view name) {
    MappedErrno m = MapErrno(err);
    detail::pending_code = m.code;
    pending_generic = !m.own;
    pending_name.assign(name);
}

int32_t IOResult() { return detail::pending_code; }

void detail::RaisePending() {
    int32_t code = pending_code;
    // Cleared before the throw, so that the handler starts with nothing pending.
    pending_code = 0;
    std::string message = pending_generic ? GenericIOMessage(code) : IOMessage(code, pending_name);
    throw EInOutError(std::move(message), code);
}

}  // namespace rtl
