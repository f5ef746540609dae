// The trace's log file. Its path may lie where other accounts can write (an installer's temporary
// folder) while the tool runs as SYSTEM: a link, or a second name of another file, standing at
// that path would let the run empty or write a file it never meant to.
#pragma once

#include <cstdio>

namespace carryover {

// Opens `path` for writing, shared for reading and writing (a viewer or a log collector may
// hold it), made when missing; emptied unless `append`. A link at the path is never followed and
// a file with more than one name is never written: both are refused (null, `refused` set). Any
// other failure gives null with errno set (ENOENT when a folder above the file is missing, EBUSY
// when another process holds it without sharing); the file is emptied only once it is known to
// be safe.
std::FILE* OpenLogFile(const wchar_t* path, bool append, bool& refused);

} // namespace carryover
