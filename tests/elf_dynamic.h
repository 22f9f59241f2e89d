// SPDX-License-Identifier: Apache-2.0
// What a shared library shows the dynamic loader, read from the ELF file
// itself: the names it defines and its SONAME.
#ifndef EDOF_TESTS_ELF_DYNAMIC_H_
#define EDOF_TESTS_ELF_DYNAMIC_H_

#include <elf.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

struct DynamicInfo {
  std::set<std::string> defined;
  std::string soname;
};

// Empty when the file is not there or too short to be an ELF file.
inline DynamicInfo ReadDynamicInfo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  DynamicInfo info;
  if (file.size() < sizeof(Elf64_Ehdr)) return info;
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* shdr =
      reinterpret_cast<const Elf64_Shdr*>(file.data() + ehdr->e_shoff);
  for (int i = 0; i < ehdr->e_shnum; ++i) {
    const Elf64_Shdr& sec = shdr[i];
    const char* strtab = file.data() + shdr[sec.sh_link].sh_offset;
    if (sec.sh_type == SHT_DYNSYM) {
      const auto* sym =
          reinterpret_cast<const Elf64_Sym*>(file.data() + sec.sh_offset);
      for (size_t k = 0; k < sec.sh_size / sizeof(Elf64_Sym); ++k) {
        const int bind = ELF64_ST_BIND(sym[k].st_info);
        if (sym[k].st_shndx != SHN_UNDEF &&
            (bind == STB_GLOBAL || bind == STB_WEAK))
          info.defined.insert(strtab + sym[k].st_name);
      }
    } else if (sec.sh_type == SHT_DYNAMIC) {
      const auto* dyn =
          reinterpret_cast<const Elf64_Dyn*>(file.data() + sec.sh_offset);
      for (size_t k = 0; k < sec.sh_size / sizeof(Elf64_Dyn); ++k)
        if (dyn[k].d_tag == DT_SONAME) info.soname = strtab + dyn[k].d_un.d_val;
    }
  }
  return info;
}

#endif  // EDOF_TESTS_ELF_DYNAMIC_H_
