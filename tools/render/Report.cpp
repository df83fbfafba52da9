/*
 * Writes what the user sees of a plug-in and of a running render. printInfo prints the fields of
 * the effect record directly and asks the plug-in for its texts through LoadedPlugin. ProgressBar
 * redraws a single terminal line as frames are done and erases it when it is destroyed.
 */
#include "tools/render/Report.h"

#include <string>

namespace render {

namespace {

// The quotes make blanks at either end of a reported text visible, as well as empty texts.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Joins the names of the set bits in table order, so 288, which is bits 5 and 8, gives
// "ProgramChunks IsSynth". The loop also gathers all table bits in known; whatever is set beyond
// them adds a single "other", however many bits that is. Zero gives "none".
std::string flagNames(std::int32_t flags) {
    static constexpr struct {
        std::int32_t bit;
        const char* name;
    } kFlags[] = {{effFlagsHasEditor, "HasEditor"},
                  {effFlagsHasClip, "HasClip"},
                  {effFlagsHasVu, "HasVu"},
                  {effFlagsCanMono, "CanMono"},
                  {effFlagsCanReplacing, "CanReplacing"},
                  {1 << 5, "ProgramChunks"},
                  {1 << 8, "IsSynth"},
                  {1 << 9, "NoSoundInStop"},
                  {1 << 12, "CanDoubleReplacing"}};
    std::string names;
    std::int32_t known = 0;
    for (const auto& flag : kFlags) {
        known |= flag.bit;
        if ((flags & flag.bit) != 0) names += (names.empty() ? "" : " ") + std::string(flag.name);
    }
    if ((flags & ~known) != 0) names += (names.empty() ? "" : " ") + std::string("other");
    return names.empty() ? "none" : names;
}

}  // namespace

// The temporary strings behind each c_str() live until their fprintf call ends, so they can be
// passed straight in.
void printInfo(LoadedPlugin& plugin, std::FILE* out) {
    AEffect& e = plugin.record();
    std::fprintf(out, "plug-in          %s\n", plugin.path().c_str());
    std::fprintf(out, "magic            0x%08X (\"%s\")\n", static_cast<unsigned>(e.magic),
                 fourCharText(e.magic).c_str());
    std::fprintf(out, "unique ID        \"%s\" = %d (0x%08X)\n", fourCharText(e.uniqueID).c_str(), e.uniqueID,
                 static_cast<unsigned>(e.uniqueID));
    std::fprintf(out, "effect name      %s\n", quoted(plugin.effectName()).c_str());
    std::fprintf(out, "vendor           %s\n", quoted(plugin.vendorName()).c_str());
    std::fprintf(out, "product          %s\n", quoted(plugin.productName()).c_str());
    std::fprintf(out, "version          %d\n", e.version);
    std::fprintf(out, "programs         %d\n", e.numPrograms);
    std::fprintf(out, "parameters       %d\n", e.numParams);
    std::fprintf(out, "inputs           %d\n", e.numInputs);
    std::fprintf(out, "outputs          %d\n", e.numOutputs);
    std::fprintf(out, "flags            %d (%s)\n", e.flags, flagNames(e.flags).c_str());
    std::fprintf(out, "initial delay    %d\n", e.initialDelay);
    std::fprintf(out, "real qualities   %d\n", e.realQualities);
    std::fprintf(out, "off qualities    %d\n", e.offQualities);
    std::fprintf(out, "io ratio         %g\n", static_cast<double>(e.ioRatio));
    std::fprintf(out, "entries          process %s, processReplacing %s, setParameter %s, getParameter %s\n",
                 e.process ? "yes" : "no", e.processReplacing ? "yes" : "no", e.setParameter ? "yes" : "no",
                 e.getParameter ? "yes" : "no");
    std::fprintf(out, "program name     %s\n", quoted(plugin.programName()).c_str());
    for (std::int32_t i = 0; i < e.numParams; ++i) {
        const ParameterInfo p = plugin.parameter(i);
        // Nine significant digits are enough to tell any two float values apart, so the printed
        // value can be read back exactly; 0.1f shows as 0.100000001.
        std::fprintf(out, "parameter %-6d name %s, label %s, value %.9g, display %s\n", i, quoted(p.name).c_str(),
                     quoted(p.label).c_str(), static_cast<double>(p.value), quoted(p.display).c_str());
    }
}

// A total of 0 or less turns the bar off, which also keeps update from dividing by zero.
ProgressBar::ProgressBar(std::FILE* out, std::int64_t totalFrames, bool enabled)
    : out_(out), total_(totalFrames), enabled_(enabled && totalFrames > 0) {}

// Returns to the start of the line and erases it, but only if a bar was drawn. Being in the
// destructor, this also happens when an exception ends the render, so an error message starts on a
// clean line.
ProgressBar::~ProgressBar() {
    if (enabled_ && shownPercent_ >= 0) std::fprintf(out_, "\r\033[K");
}

void ProgressBar::update(std::int64_t framesDone) {
    if (!enabled_) return;
    // The minimum caps the bar at 100 if more frames arrive than were announced. Multiplying
    // before dividing keeps the fraction: 12600 of 48000 frames gives 26, and 26 * 40 / 100 fills
    // 10 of the 40 cells.
    const int percent = static_cast<int>(100 * std::min(framesDone, total_) / total_);
    // Blocks can be far more frequent than percent steps; skipping equal values limits a steadily
    // rising count to 101 redraws.
    if (percent == shownPercent_) return;
    shownPercent_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::fprintf(out_, "\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), percent);
    // The line ends without a newline, so a buffered stream would hold it back without this flush.
    std::fflush(out_);
}

}  // namespace render
