// bench_util.h — what the benchmarks share: starting a program on a port of
// 127.0.0.1 and waiting until it answers, a blocking one-request client, a
// process's memory figures, medians, and fixed-width table rows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

int free_port();  // a port on 127.0.0.1 that nothing listens on right now
// Runs argv with its output to log_path and waits (up to 10 s) until port
// takes connections; -1 when it did not.
pid_t start_program(const std::vector<std::string>& argv, int port, const std::string& log_path);
void stop_program(pid_t pid);  // SIGTERM, then SIGKILL after a second; reaped

struct Reply {
    int status = 0;
    std::string head, body;
};
// One GET of target from 127.0.0.1:port with Connection: close, read to the close.
Reply get(int port, const std::string& target);

long kb_of(pid_t pid, const char* field);  // "VmRSS:", "VmHWM:", "RssAnon:" from /proc/PID/status; -1 when absent
bool reset_peak(pid_t pid);                 // clears VmHWM (writes 5 to /proc/PID/clear_refs)

double median(std::vector<double> v);
double min_of(const std::vector<double>& v);
double max_of(const std::vector<double>& v);
double seconds_since(double t0);
double now_s();  // steady clock in seconds

std::string temp_dir(const char* name);  // a fresh directory under $TMPDIR or /tmp
void write_text(const std::string& path, const std::string& text);

}  // namespace bench
