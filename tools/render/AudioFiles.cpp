#include "tools/render/AudioFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/render/OggSerial.h"

namespace render {

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string formatInfo(int format, int mask) {
    SF_FORMAT_INFO info{};
    info.format = format & mask;
    const int command = mask == SF_FORMAT_TYPEMASK ? SFC_GET_FORMAT_MAJOR : SFC_GET_FORMAT_SUBTYPE;
    // Look the code up in libsndfile's own table of names.
    int count = 0;
    sf_command(nullptr, mask == SF_FORMAT_TYPEMASK ? SFC_GET_FORMAT_MAJOR_COUNT : SFC_GET_FORMAT_SUBTYPE_COUNT, &count,
               sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO entry{};
        entry.format = i;
        sf_command(nullptr, command, &entry, sizeof entry);
        if (entry.format == info.format) return entry.name;
    }
    return "format " + std::to_string(info.format);
}

bool standardOutputMissing = false;

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

void reserveStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        if (descriptor == STDOUT_FILENO) standardOutputMissing = true;
        // open() takes the lowest free number, which is this one.
        const int filler = ::open("/dev/null", O_RDONLY);
        if (filler >= 0 && filler != descriptor) ::close(filler);
    }
}

std::string describeFormat(int format) {
    return formatInfo(format, SF_FORMAT_TYPEMASK) + ", " + formatInfo(format, SF_FORMAT_SUBMASK);
}

InputFile::InputFile(const std::string& path) : path_(path) {
    // Tell the common failures apart before libsndfile turns them into one message.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) throw ToolError(systemError("cannot read " + path));
    if (S_ISDIR(status.st_mode)) throw ToolError("cannot read " + path + ": it is a directory");
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw ToolError(systemError("cannot read " + path));
    file_ = sf_open_fd(descriptor, SFM_READ, &info_, SF_TRUE);
    if (file_ == nullptr) {
        ::close(descriptor);
        throw ToolError("cannot read " + path + ": not an audio file in a supported format (" + sf_strerror(nullptr) +
                        ")");
    }
    if (info_.channels < 1 || info_.channels > 2) {
        const int channels = info_.channels;
        sf_close(file_);
        throw ToolError(path + " has " + std::to_string(channels) +
                        " channels; only mono and stereo files can be rendered");
    }
    // Integer files are read as floats scaled to +-1.0, as the plug-in expects.
    sf_command(file_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

InputFile::~InputFile() {
    if (file_ != nullptr) sf_close(file_);
}

std::int64_t InputFile::read(float* interleaved, std::int64_t frames) {
    const sf_count_t got = sf_readf_float(file_, interleaved, frames);
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
        throw ToolError("cannot read " + path_ + ": " + sf_strerror(file_));
    }
    return got;
}

// A stream's file in memory, for libsndfile's virtual I/O: it seeks back to complete
// the header, which a pipe or a device does not allow.
struct MemoryFileAccess {
    static OutputFile& of(void* user) { return *static_cast<OutputFile*>(user); }

    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).memory_.size()); }

    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        OutputFile& o = of(user);
        const sf_count_t base = whence == SEEK_CUR   ? o.memoryPosition_
                                : whence == SEEK_END ? static_cast<sf_count_t>(o.memory_.size())
                                                     : 0;
        if (base + offset < 0) return -1;
        o.memoryPosition_ = base + offset;
        return o.memoryPosition_;
    }

    static sf_count_t read(void* target, sf_count_t count, void* user) {
        OutputFile& o = of(user);
        const auto size = static_cast<sf_count_t>(o.memory_.size());
        const sf_count_t got = o.memoryPosition_ >= size ? 0 : std::min(count, size - o.memoryPosition_);
        if (got > 0) std::memcpy(target, o.memory_.data() + o.memoryPosition_, static_cast<std::size_t>(got));
        o.memoryPosition_ += got;
        return got;
    }

    static sf_count_t write(const void* source, sf_count_t count, void* user) {
        OutputFile& o = of(user);
        const auto end = static_cast<std::size_t>(o.memoryPosition_ + count);
        try {
            if (end > o.memory_.size()) o.memory_.resize(end);
        } catch (const std::bad_alloc&) {
            return 0;  // libsndfile reports the short write
        }
        std::memcpy(o.memory_.data() + o.memoryPosition_, source, static_cast<std::size_t>(count));
        o.memoryPosition_ += count;
        return count;
    }

    static sf_count_t tell(void* user) { return of(user).memoryPosition_; }
};

namespace {

struct Destination {
    std::string target;  // the path after symbolic links
    bool exists = false;
    struct stat status {};
};

// Follows symbolic links from `path` to what they name, which may not exist yet.
Destination resolveDestination(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel allows
    Destination destination;
    destination.target = path;
    for (int links = 0;; ++links) {
        struct stat status {};
        if (lstat(destination.target.c_str(), &status) != 0) {
            if (errno == ENOENT) return destination;
            throw ToolError(systemError("cannot write " + path));
        }
        if (!S_ISLNK(status.st_mode)) {
            destination.exists = true;
            destination.status = status;
            return destination;
        }
        if (links == kMaxLinks) {
            errno = ELOOP;
            throw ToolError(systemError("cannot write " + path));
        }
        std::vector<char> buffer(PATH_MAX + 1, '\0');
        const ssize_t length = readlink(destination.target.c_str(), buffer.data(), buffer.size() - 1);
        if (length < 0) throw ToolError(systemError("cannot write " + path));
        const std::string next(buffer.data(), static_cast<std::size_t>(length));
        destination.target = next[0] == '/' ? next : directoryOf(destination.target) + "/" + next;
    }
}

// Root may write any file whatever its mode; a file without a single write bit is
// read-only for root too, as for everyone else.
void checkWritable(const std::string& description, const std::string& target, const struct stat& status) {
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw ToolError("cannot write " + description + ": it is read-only (mode " + mode + ")");
    }
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        throw ToolError(systemError("cannot write " + description));
    }
}

bool isOgg(const SF_INFO& info) { return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG; }

// Reads or writes the first `length` bytes of the file `descriptor`; false with errno
// set when that fails.
bool transferAll(int descriptor, unsigned char* data, std::size_t length, bool writing) {
    std::size_t done = 0;
    while (done < length) {
        const auto at = static_cast<off_t>(done);
        const ssize_t moved = writing ? pwrite(descriptor, data + done, length - done, at)
                                      : pread(descriptor, data + done, length - done, at);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) {
            if (moved == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(moved);
    }
    return true;
}

}  // namespace

const std::atomic<bool>& OutputFile::neverInterrupted() {
    static const std::atomic<bool> never{false};
    return never;
}

OutputFile::OutputFile(const std::string& path, const InputFile& input, OutputFormat format,
                       const std::atomic<bool>& interrupted)
    : name_(path), target_(path), interrupted_(&interrupted) {
    info_.samplerate = input.sampleRate();
    info_.channels = input.channels();
    info_.format = format == OutputFormat::Float ? (SF_FORMAT_WAV | SF_FORMAT_FLOAT) : input.format();
    const bool standardOutput = path == "-";
    if (standardOutput) name_ = "standard output";
    if (!sf_format_check(&info_)) {
        throw ToolError("cannot write " + name_ + " as " + describeFormat(info_.format) +
                        ": libsndfile cannot write it");
    }

    struct stat inputStatus {};
    const bool inputKnown = stat(input.path().c_str(), &inputStatus) == 0;
    const auto isInput = [&](const struct stat& status) {
        return inputKnown && status.st_dev == inputStatus.st_dev && status.st_ino == inputStatus.st_ino;
    };
    try {
        if (standardOutput) {
            if (standardOutputMissing) {
                throw ToolError("cannot write standard output: the program was started without it");
            }
            struct stat status {};
            if (fstat(STDOUT_FILENO, &status) != 0) throw ToolError(systemError("cannot write standard output"));
            if (isInput(status)) {
                throw ToolError("refusing to overwrite the input file " + input.path() + " with standard output");
            }
            if ((fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY) {
                throw ToolError("cannot write standard output: it is open for reading only");
            }
            openStream(true, false, interrupted);
            return;
        }
        const Destination destination = resolveDestination(path);
        target_ = destination.target;
        const std::string description = target_ == path ? path : path + " (a link to " + target_ + ")";
        if (!destination.exists) {
            openTemporaryFile(nullptr);
            return;
        }
        const struct stat& status = destination.status;
        if (isInput(status)) {
            throw ToolError("refusing to overwrite the input file " + input.path() + " with the output " + path);
        }
        if (S_ISDIR(status.st_mode)) throw ToolError("cannot write " + description + ": it is a directory");
        if (S_ISBLK(status.st_mode)) throw ToolError("cannot write " + description + ": it is a block device");
        if (S_ISSOCK(status.st_mode)) throw ToolError("cannot write " + description + ": it is a socket");
        checkWritable(description, target_, status);
        if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
            openStream(false, S_ISFIFO(status.st_mode), interrupted);
        } else {
            openTemporaryFile(&status);
        }
    } catch (...) {
        discard();
        throw;
    }
}

void OutputFile::openTemporaryFile(const struct stat* replaced) {
    // In the target's directory, so that the final rename stays on one file system
    // and is atomic.
    const std::string directory = directoryOf(target_);
    std::string pattern = directory + "/.tovrin-render-XXXXXX";
    descriptor_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor_ < 0) throw ToolError(systemError("cannot write in " + directory));
    temporaryPath_ = pattern;
    // mkstemp creates the file private: give it the replaced file's permission bits,
    // owner and group (as far as this process may), or those of a new file.
    if (replaced != nullptr) {
        struct stat mine {};
        if (fstat(descriptor_, &mine) == 0 && (mine.st_uid != replaced->st_uid || mine.st_gid != replaced->st_gid)) {
            // Only root may give a file away; then the file stays this process's own.
            if (fchown(descriptor_, replaced->st_uid, replaced->st_gid) != 0) {
                [[maybe_unused]] const int ignored = fchown(descriptor_, static_cast<uid_t>(-1), replaced->st_gid);
            }
        }
        fchmod(descriptor_, replaced->st_mode & 0777);
    } else {
        fchmod(descriptor_, 0666 & ~currentUmask());
    }
    file_ = sf_open_fd(descriptor_, SFM_WRITE, &info_, SF_FALSE);
    if (file_ == nullptr) throw ToolError("cannot write " + name_ + ": " + sf_strerror(nullptr));
    configureSoundFile();
}

void OutputFile::openStream(bool standardOutput, bool namedPipe, const std::atomic<bool>& interrupted) {
    stream_ = true;
    if (standardOutput) {
        // Shared with the shell and the rest of a pipeline: its flags stay as they are.
        descriptor_ = STDOUT_FILENO;
        ownsDescriptor_ = false;
        struct stat status {};
        writeChunk_ = fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode) ? kLargeChunk : PIPE_BUF;
    } else {
        // Non-blocking, so that waits happen in poll() and an interrupt always ends
        // them: a named pipe opens only once it has a reader, and is retried until then.
        constexpr auto kReaderPoll = std::chrono::milliseconds(50);
        for (;;) {
            if (interrupted.load(std::memory_order_relaxed)) throw ToolError("interrupted; no output written");
            descriptor_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (descriptor_ >= 0) break;
            if (errno == ENXIO && namedPipe) {
                std::this_thread::sleep_for(kReaderPoll);
                continue;
            }
            if (errno == EINTR) continue;
            throw ToolError(systemError("cannot write " + name_));
        }
        writeChunk_ = kLargeChunk;
    }
    SF_VIRTUAL_IO io{&MemoryFileAccess::length, &MemoryFileAccess::seek, &MemoryFileAccess::read,
                     &MemoryFileAccess::write, &MemoryFileAccess::tell};
    file_ = sf_open_virtual(&io, SFM_WRITE, &info_, this);
    if (file_ == nullptr) throw ToolError("cannot write " + name_ + ": " + sf_strerror(nullptr));
    configureSoundFile();
}

void OutputFile::configureSoundFile() {
    // Integer formats: values beyond full scale clip instead of wrapping around.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The PEAK chunk of float files carries the time of writing, so that the same
    // render would differ in its bytes; the peaks are no more than a scan of the data.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

void OutputFile::discard() {
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
    if (ownsDescriptor_ && descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    if (!committed_ && !temporaryPath_.empty()) std::remove(temporaryPath_.c_str());
    temporaryPath_.clear();
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::write(const float* interleaved, std::int64_t frames) {
    if (sf_writef_float(file_, interleaved, frames) != frames) {
        throw ToolError("cannot write " + name_ + ": " + sf_strerror(file_));
    }
}

void OutputFile::commit() {
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) throw ToolError("cannot write " + name_ + ": " + sf_error_number(status));
    if (stream_) {
        if (isOgg(info_)) normaliseOggSerial(memory_);
        writeStream();
        committed_ = true;
        return;
    }
    const auto fail = [this] { throw ToolError(systemError("cannot write " + name_)); };
    if (isOgg(info_)) {
        struct stat status {};
        if (fstat(descriptor_, &status) != 0) fail();
        std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
        if (!transferAll(descriptor_, bytes.data(), bytes.size(), false)) fail();
        if (normaliseOggSerial(bytes) && !transferAll(descriptor_, bytes.data(), bytes.size(), true)) fail();
    }
    // The data must be on the disk before the name points to it: after a crash the
    // old file may stay, but never an empty or partial new one.
    if (fsync(descriptor_) != 0) fail();
    const int closed = ::close(descriptor_);
    descriptor_ = -1;
    if (closed != 0) fail();
    if (std::rename(temporaryPath_.c_str(), target_.c_str()) != 0) fail();
    committed_ = true;
}

void OutputFile::writeStream() {
    // Waits for room in poll() with a timeout, so that an interrupt is seen within it
    // whether or not the reader moves.
    constexpr int kPollMilliseconds = 100;
    std::size_t done = 0;
    while (done < memory_.size()) {
        if (interrupted_->load(std::memory_order_relaxed)) {
            throw ToolError("interrupted; " + name_ + " got " + std::to_string(done) + " of " +
                            std::to_string(memory_.size()) + " bytes");
        }
        pollfd room{descriptor_, POLLOUT, 0};
        const int ready = poll(&room, 1, kPollMilliseconds);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) throw ToolError(systemError("cannot write " + name_));
        // POLLERR and POLLHUP too: the write tells which error it is.
        const ssize_t written =
            ::write(descriptor_, memory_.data() + done, std::min(writeChunk_, memory_.size() - done));
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (written == 0) errno = EIO;
        throw ToolError(systemError("cannot write " + name_));
    }
    if (ownsDescriptor_) {
        const int closed = ::close(descriptor_);
        descriptor_ = -1;
        if (closed != 0 && errno != EINTR) throw ToolError(systemError("cannot write " + name_));
    }
}

}  // namespace render
