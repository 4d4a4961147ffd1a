// STUB: replaced by the module's owner.
#include "file.h"
bool file_read_all(const char*, std::string&) { return false; }
AtomicFile::AtomicFile(const char* path, mode_t) : path_(path) {}
AtomicFile::~AtomicFile() = default;
bool AtomicFile::commit() { return false; }
