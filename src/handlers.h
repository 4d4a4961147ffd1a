// handlers.h — every page and endpoint behind the route table: the catalogue,
// series and search pages (which call the provider from their handler
// thread), the download request, status, control and notification endpoints.
// Handlers hold no state between requests; they reach shared state only
// through the operations of queue.h, notify.h and catalogue.h. Each writes one complete
// response and never closes the connection. The pages and safe_title live in
// handlers.cpp, the download, status and control endpoints in
// handlers_downloads.cpp, the notification endpoints in handlers_notify.cpp.
#pragma once

#include <string>

// Keeps only space ( ) - 0-9 A-Z _ a-z, at most 255 bytes: one path component
// that can hold neither a separator nor a dot.
void safe_title(char (&out)[256], const char* title);
// The name a title is saved under: its safe_title, or, when that leaves
// nothing but blanks, or no letter of a title that had non-Latin ones
// ("Мир 2" leaves " 2"), kind and the provider's id ("Movie 7"), or kind
// alone without an id. Such a title would otherwise be saved as a hidden
// ".mp4" in the library's root, or under a name it shares with others
// like it, each then refused as already downloaded.
void library_title(char (&out)[256], const char* title, const char* kind, const char* id);

// The names downloads are saved under, from the one rule that the download
// endpoints, the retry and the pages share: "SHOW SnnE<num>.EXT" and
// "TITLE.EXT" from a safe_title text, with "/" and the bytes below 0x20 and
// 0x7F dropped, the extension ("mp4" when none is left) and the episode part
// kept, and the title cut on a UTF-8 character boundary so that the name
// and ".part" fit the 255 bytes of a file name.
std::string episode_file_name(const char* safe_show, int season, const char* episode_num, const char* ext);
std::string movie_file_name(const char* safe_title, const char* ext);
// The rest of where a download goes, shared by the download endpoints and
// the pages that show what is in the library: the season a season key names
// (its decimal prefix), a show's directory in the TV library tv_dir, a season's
// directory name in it ("Season 01"), and a job id (stream id "." extension,
// "mp4" for none). A movie's directory in the movie library is its safe title.
int season_number(const char* key);
std::string show_dir(const char* tv_dir, const char* safe_show);
std::string season_dir_name(int season);
std::string job_id_of(const char* stream_id, const char* ext);

// Pages (GET).
void handle_index(int fd);
void handle_series_cats(int fd, const char* query);
void handle_series_list(int fd, const char* query);
void handle_series_show(int fd, const char* query);
void handle_movie_cats(int fd, const char* query);
void handle_movie_list(int fd, const char* query);
void handle_search(int fd, const char* query);
// The search page's results part alone (an HTML fragment), for search as you type.
void handle_search_results(int fd, const char* query);
void handle_downloads(int fd);

// JSON endpoints.
void handle_api_downloads(int fd);
void handle_api_account(int fd);  // the provider account's status and expiry, nothing else
void handle_api_download(int fd, const char* body);
void handle_api_download_movie(int fd, const char* body);
void handle_api_cancel(int fd, const char* body);
void handle_api_clear(int fd, const char* body);  // {"which":"done"|"failed"|"cancelled"}; none: every ended row
void handle_api_clear_cancelled(int fd);
void handle_api_retry_interrupted(int fd);
void handle_api_retry(int fd, const char* body);
void handle_api_queue_top(int fd, const char* body);
void handle_api_queue_remove(int fd, const char* body);
void handle_api_clean_partials(int fd);
void handle_api_notifications(int fd);
void handle_api_notifications_test(int fd);
void handle_api_notifications_dismiss(int fd, const char* body);
