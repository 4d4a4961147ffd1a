// library.h — what of the titles a page shows is in the library already, or
// in the download list. A page pays for one listing of the directory its
// titles are saved below (a show's directory, the movie library), a look at
// the final file of each title whose directory is there, and one pass over
// the download table; never a walk of the library. No state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Held {
    kNone,
    kInLibrary,    // the final file exists with a size above 0, as the queue counts it
    kQueued,
    kDownloading,  // with its percentage
    kFailed,       // its newest row is an "error: ..." one
    kStopped,      // its newest row is cancelled or interrupted
};
struct HeldState {
    Held held = Held::kNone;
    int32_t pct = 0;  // of a download in progress, 0-100
};

// A title a page shows: its job id, and where its final file would be: a
// directory name below the listed directory and a file name in it.
struct Wanted {
    std::string job_id;
    std::string dir;
    std::string file;
};

// The state of each wanted title, in wanted's order, its files looked for
// below root: queued or downloading while a live row has its job id, else in
// the library when its final file is there, else failed or stopped as its
// newest row says.
std::vector<HeldState> held_states(const std::string& root, const std::vector<Wanted>& wanted);

// The state as the pages write it: "lib", "queued", "downloading", "failed",
// "stopped"; "" for none.
const char* held_key(Held held);
