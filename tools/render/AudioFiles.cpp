#include "tools/render/AudioFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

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

OutputFile::OutputFile(const std::string& path, const InputFile& input, OutputFormat format)
    : path_(path), channels_(input.channels()) {
    struct stat inputStatus {
    }, outputStatus{};
    if (stat(input.path().c_str(), &inputStatus) == 0 && stat(path.c_str(), &outputStatus) == 0) {
        if (inputStatus.st_dev == outputStatus.st_dev && inputStatus.st_ino == outputStatus.st_ino) {
            throw ToolError("refusing to overwrite the input file " + input.path() + " with the output " + path);
        }
        if (S_ISDIR(outputStatus.st_mode)) throw ToolError("cannot write " + path + ": it is a directory");
    }

    SF_INFO info{};
    info.samplerate = input.sampleRate();
    info.channels = input.channels();
    info.format = format == OutputFormat::Float ? (SF_FORMAT_WAV | SF_FORMAT_FLOAT) : input.format();
    if (!sf_format_check(&info)) {
        throw ToolError("cannot write " + path + " as " + describeFormat(info.format) + ": libsndfile cannot write it");
    }

    // mkstemp in the destination's directory, so that the final rename stays on one
    // file system and is atomic.
    std::string pattern = directoryOf(path) + "/.tovrin-render-XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) throw ToolError(systemError("cannot write in " + directoryOf(path)));
    temporaryPath_ = pattern;
    // mkstemp creates the file private; give it the permissions of a new file.
    fchmod(descriptor, 0666 & ~currentUmask());
    file_ = sf_open_fd(descriptor, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        ::close(descriptor);
        std::remove(temporaryPath_.c_str());
        throw ToolError("cannot write " + path + ": " + sf_strerror(nullptr));
    }
    // Integer formats: values beyond full scale clip instead of wrapping around.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) sf_close(file_);
    if (!committed_ && !temporaryPath_.empty()) std::remove(temporaryPath_.c_str());
}

void OutputFile::write(const float* interleaved, std::int64_t frames) {
    if (sf_writef_float(file_, interleaved, frames) != frames) {
        throw ToolError("cannot write " + path_ + ": " + sf_strerror(file_));
    }
}

void OutputFile::commit() {
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) throw ToolError("cannot write " + path_ + ": " + sf_error_number(status));
    if (std::rename(temporaryPath_.c_str(), path_.c_str()) != 0) throw ToolError(systemError("cannot write " + path_));
    committed_ = true;
}

}  // namespace render
