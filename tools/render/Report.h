// What the tool prints: the --info report and the progress bar.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tools/render/PluginHost.h"

namespace render {

// Prints what a host sees of the plug-in: the record's fields, the unique ID as text
// and number, every parameter (name, label, value, display) and the program name.
void printInfo(LoadedPlugin& plugin, std::FILE* out);

// A one-line bar on a terminal, redrawn only when the shown percentage changes.
// Silent unless enabled; the caller decides (a terminal and a long file).
class ProgressBar {
public:
    ProgressBar(std::FILE* out, std::int64_t totalFrames, bool enabled);
    ~ProgressBar();
    void update(std::int64_t framesDone);

private:
    std::FILE* out_;
    std::int64_t total_;
    bool enabled_;
    int shownPercent_ = -1;
};

}  // namespace render
