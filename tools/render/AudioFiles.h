// Audio files through libsndfile: the input read block by block, the output written
// so that it replaces or reaches its destination only once it is complete.
#pragma once

#include <sndfile.h>

#include <sys/stat.h>

#include <atomic>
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

// The render's destination. A regular file (new, or existing and writable) is written
// to a temporary file in its folder, which replaces it only once complete, with the old
// file's permission bits (and owner and group, where this process may set them); a
// symbolic link is followed and its target replaced. A character device, a named pipe
// and "-" (standard output) cannot be replaced or seeked in: the file is composed in
// memory and written to them directly once complete, so a failed render writes nothing.
class OutputFile {
public:
    // Checks the destination and prepares it: refuses a directory, a block device, a
    // socket, the input file under any name, and an existing destination that nobody
    // may write (no write bit in its mode, which also binds root) or that this process
    // may not write. A named pipe is opened here, which waits for its reader; an
    // interrupt while waiting ends the wait (within 50 ms). Throws ToolError.
    OutputFile(const std::string& path, const InputFile& input, OutputFormat format,
               const std::atomic<bool>& interrupted = neverInterrupted());
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const float* interleaved, std::int64_t frames);
    // Finishes the file: renames it to the destination, or writes it there in full.
    // Throws ToolError for any failure, a short write (ENOSPC, EPIPE, ...) included.
    void commit();

    // A flag that is never set, for callers without an interrupt.
    static const std::atomic<bool>& neverInterrupted();

private:
    void openTemporaryFile(const struct stat* replaced);
    void openStream(bool standardOutput, bool namedPipe, const std::atomic<bool>& interrupted);
    void configureSoundFile();
    void writeStream();
    // Closes everything and removes the temporary file unless committed.
    void discard();

    std::string name_;    // the destination as given (or "standard output"), for messages
    std::string target_;  // after symbolic links
    std::string temporaryPath_;
    int descriptor_ = -1;  // the temporary file, or the stream
    bool stream_ = false;
    bool ownsDescriptor_ = true;
    // A blocking standard output that is not a file gets writes of PIPE_BUF, which a
    // pipe with room takes at once: an interrupt then never waits behind a write.
    static constexpr std::size_t kLargeChunk = std::size_t{1} << 20;
    std::size_t writeChunk_ = kLargeChunk;
    const std::atomic<bool>* interrupted_ = nullptr;
    SF_INFO info_{};
    std::vector<unsigned char> memory_;  // a stream's file, as composed
    std::int64_t memoryPosition_ = 0;
    SNDFILE* file_ = nullptr;
    bool committed_ = false;

    friend struct MemoryFileAccess;
};

// Puts /dev/null, opened read-only, on descriptors 0, 1 and 2 where the program was
// started without them, so that no file it opens later takes their place: a plug-in's
// stray printf would land in it, and "-" would name it. An OutputFile for "-" then
// refuses a standard output that was missing. Call first in main(), on the main thread.
void reserveStandardDescriptors();

// The major format and encoding in words, e.g. "WAV, 32-bit float".
std::string describeFormat(int format);

}  // namespace render
