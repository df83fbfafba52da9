// The plug-in file must export exactly one dynamic symbol, "main": anything else
// (C++ runtime, templates, our own classes) can clash with a host's or another
// plug-in's symbols. (ELF files only: the Windows DLL's export table is checked with
// objdump, CheckWindowsExports.cmake beside this file.)
#if !defined(_WIN32)
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "plugin/HostView.h"

namespace {

template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> definedDynamicSymbols(const std::vector<char>& file) {
    std::set<std::string> names;
    const auto* header = reinterpret_cast<const Ehdr*>(file.data());
    const auto* sections = reinterpret_cast<const Shdr*>(file.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const Shdr& strings = sections[sections[i].sh_link];
        const auto* symbols = reinterpret_cast<const Sym*>(file.data() + sections[i].sh_offset);
        const std::size_t count = sections[i].sh_size / sizeof(Sym);
        for (std::size_t s = 1; s < count; ++s) {
            const int binding = symbols[s].st_info >> 4;
            if (symbols[s].st_shndx == SHN_UNDEF || binding == STB_LOCAL) continue;
            names.insert(file.data() + strings.sh_offset + symbols[s].st_name);
        }
    }
    return names;
}

TEST(Exports, OnlyMainIsExported) {
    std::ifstream in(host_view::builtPluginPath(), std::ios::binary);
    ASSERT_TRUE(in) << host_view::builtPluginPath();
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
    ASSERT_EQ(std::string(file.data(), 4), std::string(ELFMAG));
    const bool wide = file[EI_CLASS] == ELFCLASS64;
    EXPECT_EQ(wide, sizeof(void*) == 8) << "the plug-in's width must match the host's";
    const auto names = wide ? definedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file)
                            : definedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file);
    for (const auto& name : names) std::printf("exported: %s\n", name.c_str());
    EXPECT_EQ(names, std::set<std::string>{"main"});
}

}  // namespace

#endif  // !_WIN32
