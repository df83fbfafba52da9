// The exception every module of tovrin-render throws for a failure the tool reports:
// one line, no prefix, no trailing newline. main() prints it after the program's name
// and exits with 1, or 2 for a wrong command line.
#pragma once

#include <stdexcept>

namespace render {

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace render
