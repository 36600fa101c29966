// The delivered library itself: what its dynamic section needs and exports.
#include <elf.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// What ReadDynamic gathers: needed keeps the file's order and repeats, while exported is a set, so
// count answers 0 or 1 for a name.
struct DynamicInfo {
  std::vector<std::string> needed;
  std::set<std::string> exported;  // defined dynamic symbols
};

// Reads the needed libraries and the defined dynamic symbols of an ELF
// file through its section headers.
bool ReadDynamic(const std::string& path, DynamicInfo& info) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A path that can't be opened yields an empty vector, which ends here too, before a header field
  // is read.
  if (file.size() < sizeof(Elf64_Ehdr)) return false;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  // The Elf64 structs fit 64-bit files alone, and the section table has to end within the file: a
  // table at 1000 with 10 headers of 64 bytes needs 1640 bytes.
  if (eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > file.size()) {
    return false;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  // Names are held as offsets into a string table; building the string from the pointer ends it at
  // the table's zero byte.
  auto text = [&](const Elf64_Shdr& strings, size_t at) {
    return std::string(file.data() + strings.sh_offset + at);
  };
  for (int i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr& s = sections[i];
    if (s.sh_type != SHT_DYNAMIC && s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_offset + s.sh_size > file.size() || s.sh_link >= eh->e_shnum) return false;
    // For both section types sh_link is the index of the string table that their name offsets
    // refer to.
    const Elf64_Shdr& strings = sections[s.sh_link];
    if (s.sh_type == SHT_DYNAMIC) {
      const auto* d = reinterpret_cast<const Elf64_Dyn*>(file.data() + s.sh_offset);
      for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Dyn); ++k) {
        if (d[k].d_tag == DT_NEEDED) info.needed.push_back(text(strings, d[k].d_un.d_val));
      }
    } else {
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(file.data() + s.sh_offset);
      for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
        // SHN_UNDEF marks a symbol the library imports, and name offset 0 means no name, so
        // neither is an export.
        if (sym[k].st_shndx != SHN_UNDEF && sym[k].st_name != 0) info.exported.insert(text(strings, sym[k].st_name));
      }
    }
  }
  return true;
}

// rfind with position 0 can match just at the start, so this is a prefix test: "libc.so.6" passes
// and "libcrypto.so.3" does not.
bool IsRuntimeLibrary(const std::string& name) {
  static const char* const kRuntime[] = {"libc.so.", "libstdc++.so.", "libm.so.", "libgcc_s.so.",
                                         "ld-linux-x86-64.so."};
#ifdef MSGLIB_SANITIZED
  // A sanitizer build links the sanitizers' run-time as well.
  for (const char* s : {"libasan.so.", "libubsan.so.", "libtsan.so."}) {
    if (name.rfind(s, 0) == 0) return true;
  }
#endif
  for (const char* r : kRuntime) {
    if (name.rfind(r, 0) == 0) return true;
  }
  return false;
}

TEST(MessageLibraryFile, NeedsOnlyTheRuntimeAndIsNoModule) {
  DynamicInfo info;
  ASSERT_TRUE(ReadDynamic(MSGLIB_PATH, info)) << MSGLIB_PATH;
  // With an empty list the loop below would pass without testing anything.
  ASSERT_FALSE(info.needed.empty());
  for (const std::string& name : info.needed) EXPECT_TRUE(IsRuntimeLibrary(name)) << name;
  // Not a module: no module description entry.
  EXPECT_EQ(info.exported.count("NxDescribeDll"), 0u);
  EXPECT_EQ(info.exported.count("NxCheckDll"), 0u);
  // Its interface is exported.
  for (const char* name : {"_ZN10QAHighComm7SendMsgEtPKci", "_ZN9KeyValues7scanXMLEPKci", "_Z8nxstrcmpPKcS0_i",
                           "QaProtoTCP"}) {
    EXPECT_EQ(info.exported.count(name), 1u) << name;
  }
}

}  // namespace
