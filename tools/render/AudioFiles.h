// Audio files through libsndfile: the input read block by block, the output written
// to a temporary file that only replaces the destination once it is complete.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/render/Options.h"
#include "tools/render/ToolError.h"

namespace render {

class InputFile {
public:
    // Opens `path` for reading. Throws ToolError for a missing, unreadable or
    // unsupported file and for more than two channels.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    int channels() const { return info_.channels; }
    int sampleRate() const { return info_.samplerate; }
    int format() const { return info_.format; }
    std::int64_t frames() const { return info_.frames; }
    const std::string& path() const { return path_; }

    // Reads up to `frames` interleaved frames; returns how many were read (0 at the end).
    std::int64_t read(float* interleaved, std::int64_t frames);

private:
    std::string path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
};

class OutputFile {
public:
    // Creates a temporary file beside `path` in the chosen format. Throws ToolError,
    // also when `path` is the input file under any name.
    OutputFile(const std::string& path, const InputFile& input, OutputFormat format);
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const float* interleaved, std::int64_t frames);
    // Finishes the file and renames it to the destination. Throws ToolError.
    void commit();

private:
    std::string path_;
    std::string temporaryPath_;
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
    bool committed_ = false;
};

// The major format and encoding in words, e.g. "WAV, 32-bit float".
std::string describeFormat(int format);

}  // namespace render
