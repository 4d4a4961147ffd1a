// file.h — owners for the operating system's resources (FILE*, DIR*, file
// descriptors), whole-file reading, and AtomicFile, through which every state
// file is replaced so that a process killed mid-save (the normal way this
// process stops) leaves either the old file or the whole new one.
// No shared state.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// An owned file descriptor (a socket, a directory opened for fsync).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept { if (this != &o) { reset(); fd_ = o.release(); } return *this; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }
private:
    int fd_ = -1;
};

// Reads a whole regular file (size found by seeking to its end). False when it
// cannot be opened, sized or read, or memory runs out; out is then unchanged.
bool file_read_all(const char* path, std::string& out);
// The same for a file already open, read from its start.
bool file_read_all(FILE* f, std::string& out);

// A listing of the directory dir_fd (which stays open and unread) with a
// descriptor of its own; null when it cannot be made.
DirHandle dir_listing(int dir_fd);

// Gives the file from (in dir_fd) the name to (in dir_fd) unless a file has
// that name: 0, or the errno (EEXIST when the name is taken). Where the file
// system cannot rename without replacing, a hard link and an unlink do the
// same without replacing either.
int rename_no_replace(int dir_fd, const char* from, const char* to);

// Keeps the bytes of a broken state file as PATH.bad-UNIXTIME (a "-N" added
// when that name is taken), mode 0600, so that the next save cannot destroy
// them. When no copy can be written (a full disk) the file itself is renamed
// to that name. The name kept, or "" when neither worked; a directory that
// allows neither allows no save either.
std::string file_keep_aside(const char* path, std::string_view bytes);

// Writes a temporary file beside path; commit() flushes it to disk, renames it
// over path and syncs the directory. Without a successful commit the
// temporary file is removed and path is left as it was.
class AtomicFile {
public:
    // path's directory is opened as named (a state directory is trusted, and
    // may be a link); everything after that is relative to it.
    AtomicFile(const char* path, mode_t mode);
    // The file name in the directory dir_fd (which stays the caller's):
    // nothing follows a path, so a link planted in place of the directory
    // after dir_fd was opened cannot redirect the write.
    AtomicFile(int dir_fd, const char* name, mode_t mode);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    FILE* get() const { return file_.get(); }  // null when the temporary file could not be made
    bool commit();
    // Removes the temporary files that saves of path cut short by a kill
    // left beside it; only names of the form this class makes for path.
    static void sweep(const char* path);
    // The same for saves of name in the directory dir_fd, which stays open.
    static void sweep(int dir_fd, const char* name);
private:
    void open_temporary(mode_t mode);
    Fd dir_;
    std::string name_;
    std::string tmp_;  // in dir_
    FileHandle file_;
};
