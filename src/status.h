// status.h — the texts a download row's status can hold. They are stored in
// history.json and shown by the pages, so their bytes never change; a failure
// is "error: " and its cause.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "buf.h"

inline constexpr char kStatusQueued[] = "queued";
inline constexpr char kStatusDownloading[] = "downloading";
inline constexpr char kStatusDone[] = "done";
inline constexpr char kStatusCancelled[] = "cancelled";
inline constexpr char kStatusInterrupted[] = "interrupted";
// Every failure status starts so; the texts after it come from the failure.
inline constexpr char kStatusErrorPrefix[] = "error: ";
inline constexpr char kStatusEmptyFile[] = "error: empty file (bad url?)";
// Causes that a failure status names with the path they concern
// ("error: CAUSE: PATH"): a symbolic link stands where the job's directory
// or partial file would be; the final name is taken (a download never
// replaces a file).
inline constexpr char kCauseLinkInTheWay[] = "symbolic link in the way";
inline constexpr char kCauseFileExists[] = "file exists";
// The stream brought too few bytes for too long.
inline constexpr char kStatusStalled[] = "error: stalled";
// Going on would eat into the free space kept back by min_free_mb.
inline constexpr char kStatusNoSpace[] = "error: not enough disk space";

// The most a status holds: room for a cause and a whole library path.
inline constexpr size_t kStatusMax = 319;

// "error: " and why, cut so that the whole status is at most kStatusMax bytes
// and never inside a character (a path or a cause may hold any UTF-8).
inline std::string error_status(std::string_view why) {
    const std::string status = kStatusErrorPrefix + std::string(why);
    return status.substr(0, utf8_cut(status, kStatusMax));
}

// The job's directory is not below its library's root (for a row of an
// edited history file, or a library changed since an older row was queued).
inline std::string outside_library_status(std::string_view dir) {
    return error_status("outside the library: " + std::string(dir));
}
