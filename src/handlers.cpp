// STUB: replaced by the module's owner.
#include "handlers.h"
void safe_title(char (&out)[256], const char*) { out[0] = 0; }
void handle_index(int) {}
void handle_series_cats(int) {}
void handle_series_list(int, const char*) {}
void handle_series_show(int, const char*) {}
void handle_movie_cats(int) {}
void handle_movie_list(int, const char*) {}
void handle_search(int, const char*) {}
void handle_downloads(int) {}
void handle_api_downloads(int) {}
void handle_api_download(int, const char*) {}
void handle_api_download_movie(int, const char*) {}
void handle_api_cancel(int, const char*) {}
void handle_api_clear(int) {}
void handle_api_clear_cancelled(int) {}
void handle_api_retry_interrupted(int) {}
void handle_api_clean_partials(int) {}
void handle_api_notifications(int) {}
void handle_api_notifications_test(int) {}
void handle_api_notifications_dismiss(int, const char*) {}
