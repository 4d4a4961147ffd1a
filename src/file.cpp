#include "file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string_view>
#include <utility>

bool file_read_all(FILE* f, std::string& out) {
    // A directory opens too; its "size" would be whatever the file system says.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return false;
    std::string text;
    try {
        text.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t got = std::fread(text.data(), 1, text.size(), f);
    if (std::ferror(f)) return false;
    // A file that shrank meanwhile gives what was there.
    text.resize(got);
    out = std::move(text);
    return true;
}

bool file_read_all(const char* path, std::string& out) {
    FileHandle f(std::fopen(path, "rb"));
    return f && file_read_all(f.get(), out);
}

DirHandle dir_listing(int dir_fd) {
    // fdopendir would take dir_fd itself and share its read position.
    Fd own(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DirHandle d(own.get() >= 0 ? fdopendir(own.get()) : nullptr);
    if (d) own.release();  // the DIR owns it now
    return d;
}

int rename_no_replace(int dir_fd, const char* from, const char* to) {
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL: a file system without the flag (some network and FUSE ones).
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
    unlinkat(dir_fd, from, 0);
    return 0;
}

namespace {

constexpr char kTmpMark[] = ".tmp-";
constexpr size_t kTmpSuffix = 6;  // as many as mkstemp's XXXXXX

// The directory of path with its slash ("" for a bare name) and its last component.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

AtomicFile::AtomicFile(const char* path, mode_t mode) {
    const auto [dir, base] = split_path(path);
    dir_ = Fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    name_ = base;
    if (dir_.get() >= 0) open_temporary(mode);
}

AtomicFile::AtomicFile(int dir_fd, const char* name, mode_t mode)
    : dir_(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)), name_(name) {
    if (dir_.get() >= 0) open_temporary(mode);
}

void AtomicFile::open_temporary(mode_t mode) {
    // Hidden and beside the target: rename needs the same file system, and a
    // leftover from a killed process must not look like a library file.
    // mkstemp has no form relative to a directory, so its suffix is drawn
    // here, from the same letters, with the same exclusive create.
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    int fd = -1;
    std::string tmp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned char drawn[kTmpSuffix];
        if (getrandom(drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn)) return;
        tmp = "." + name_ + kTmpMark;
        for (unsigned char c : drawn) tmp += kLetters[c % (sizeof kLetters - 1)];
        fd = openat(dir_.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;
    tmp_ = tmp;
    if (fchmod(fd, mode) == 0) file_.reset(fdopen(fd, "w"));
    if (!file_) {
        const int err = errno;
        ::close(fd);
        unlinkat(dir_.get(), tmp_.c_str(), 0);
        tmp_.clear();
        errno = err;
    }
}

AtomicFile::~AtomicFile() {
    file_.reset();
    if (!tmp_.empty()) unlinkat(dir_.get(), tmp_.c_str(), 0);
}

bool AtomicFile::commit() {
    if (!file_) return false;
    FILE* f = file_.release();
    const bool written = std::fflush(f) == 0 && !std::ferror(f) && fsync(fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) return false;
    if (renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) return false;
    tmp_.clear();
    // The rename itself reaches the disk only with the directory. The file is
    // already in place, so a directory that cannot be synced is no failure.
    fsync(dir_.get());
    return true;
}

void AtomicFile::sweep(const char* path) {
    const auto [dir, base] = split_path(path);
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) sweep(d.get(), base.c_str());
}

void AtomicFile::sweep(int dir_fd, const char* name) {
    const std::string prefix = std::string(".") + name + kTmpMark;
    DirHandle d = dir_listing(dir_fd);
    if (!d) return;
    while (const dirent* e = readdir(d.get())) {
        const std::string_view entry = e->d_name;
        if (entry.size() != prefix.size() + kTmpSuffix || entry.substr(0, prefix.size()) != prefix) continue;
        // A directory of that name is no temporary of ours; unlinkat refuses it.
        unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

std::string file_keep_aside(const char* path, std::string_view bytes) {
    const std::string base = std::string(path) + ".bad-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string name = base;
    struct stat st;
    for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = base + "-" + std::to_string(n);
    {
        // Owner-only whatever the original's mode: the history holds the provider's credentials.
        AtomicFile copy(name.c_str(), 0600);
        if (copy.get() && std::fwrite(bytes.data(), 1, bytes.size(), copy.get()) == bytes.size() && copy.commit())
            return name;
    }
    return rename_no_replace(AT_FDCWD, path, name.c_str()) == 0 ? name : std::string();
}
