// jellyfin.h — the media-library side of a finished download: the rescan
// call to the media server and the show.json manifest of the show directory.
// Called only by the worker thread after a success (with the job's
// settings), and by main at start-up for the sweep; no state, no lock.
#pragma once

#include "config.h"

// An empty POST to c.jellyfin_url (10 s limit); nothing when it is empty.
void trigger_jellyfin_scan(const Config& c);
// Rewrites show.json in the directory show_dir (a show's, or a movie
// library's root), titled title, listing every regular file of its "Season "
// directories, sorted by item text. Everything is reached from show_dir
// without following a link to a directory, so the manifest lands in the
// directory the caller opened even when a link has since taken its name.
// Nothing when show_dir is negative.
void update_show_manifest(int show_dir, const char* title);
// Start-up, before the worker runs: removes the temporaries that manifest
// saves cut short by a kill left, in each library root (where a movie's
// manifest goes) and in each directory right below it (a show's). A
// directory that is a symbolic link is not entered.
void sweep_show_manifests();
