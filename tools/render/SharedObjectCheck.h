// A plug-in file checked before the dynamic loader sees it. The loader maps segments
// straight from the file; a segment that reaches past the end of a cut file is mapped
// all the same, and the first access to it kills the program with SIGBUS instead of
// failing the load.
#pragma once

#include <string>

#include "tools/render/ToolError.h"

namespace render {

// Returns when `path` is a regular file holding a complete ELF shared object
// (ET_DYN) of this program's class, byte order and machine: the header, the program
// and section header tables and every segment's bytes lie inside the file. Otherwise
// throws ToolError with one line that names `path` and the reason. Reads the file
// with pread only; nothing of it is mapped or run.
void checkSharedObject(const std::string& path);

}  // namespace render
